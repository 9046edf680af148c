// The licence attribution file as safe HTML: GitHub-flavoured Markdown
// without single-line breaks, sanitised (the file lies beside the executable
// and may be written by anyone who can write there), links opened outside.

import DOMPurify from 'dompurify';
import { marked } from 'marked';

export function renderLicenseMarkdown(markdown: string): string {
  const html = marked.parse(markdown, { gfm: true, breaks: false, async: false });
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['img', 'style', 'form', 'input', 'button', 'iframe', 'object', 'embed', 'svg', 'math'],
    ALLOWED_URI_REGEXP: /^(?:https:|#)/i,
  });
}

/** The address a click inside the rendered licences should open, or null (only https leaves the page). */
export function externalLinkTarget(target: EventTarget | null): string | null {
  const anchor = (target as Element | null)?.closest?.('a[href]');
  const href = anchor?.getAttribute('href') ?? '';
  return /^https:\/\//i.test(href) ? href : null;
}
