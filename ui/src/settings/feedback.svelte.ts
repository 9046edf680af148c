// The feedback form behind FeedbackModal. It lives as long as the page, so
// the text survives closing and reopening the dialog; only a successful
// send clears it.

import { engineCommand, toAppError } from '../lib/api';
import { logger } from '../app/logger';
import { notify, notifyError } from '../app/notifications';
import { t } from '../lib/i18n';
import type { EngineCommandFn } from '../lib/api';

export type FeedbackCategory = 'bug' | 'suggestion' | 'question';
export const FEEDBACK_CATEGORIES: readonly FeedbackCategory[] = ['bug', 'suggestion', 'question'];

export interface FeedbackDeps {
  engineCommand: EngineCommandFn;
  notifySuccess(message: string): void;
  notifyError(message: string): void;
  logError(message: string, context: Record<string, unknown>): void;
  text(key: 'feedback.errorEmpty' | 'feedback.sent' | 'feedback.relayNotConfigured' | 'feedback.suppressedInThisBuild' | 'feedback.error'): string;
}

export function createFeedbackForm(deps: FeedbackDeps) {
  const form = $state({
    category: 'bug' as FeedbackCategory,
    message: '',
    contact: '',
    attachDiagnostics: true,
    sending: false,
    error: '',
  });

  /**
   * Sends the form. Answers true when the message was sent (the caller then
   * closes the dialog). The message and contact are the user's own words:
   * no log line carries them.
   */
  async function send(): Promise<boolean> {
    if (form.sending) return false;
    form.error = '';
    const message = form.message.trim();
    if (message === '') {
      form.error = deps.text('feedback.errorEmpty');
      return false;
    }
    const contact = form.contact.trim();
    form.sending = true;
    try {
      const answer = (await deps.engineCommand('send_feedback', {
        category: form.category,
        message,
        contact: contact === '' ? null : contact,
        attach_diagnostics: form.attachDiagnostics,
      }));
      if (answer?.sent === true) {
        deps.notifySuccess(deps.text('feedback.sent'));
        form.message = '';
        form.contact = '';
        return true;
      }
      if (answer?.reason === 'relay_not_configured') form.error = deps.text('feedback.relayNotConfigured');
      else if (answer?.reason === 'suppressed_debug_or_automated_run') form.error = deps.text('feedback.suppressedInThisBuild');
      else deps.notifyError(deps.text('feedback.error'));
      return false;
    } catch (error) {
      deps.logError('send_feedback failed', { component: 'FeedbackModal', error: toAppError(error).message });
      deps.notifyError(deps.text('feedback.error'));
      return false;
    } finally {
      form.sending = false;
    }
  }

  return { form, send };
}

/** The page's one feedback form. */
export const feedbackForm = createFeedbackForm({
  engineCommand,
  notifySuccess: (message) => notify(message, 'success'),
  notifyError: (message) => notifyError(message),
  logError: (message, context) => logger.error(message, context),
  text: (key) => t(key),
});
