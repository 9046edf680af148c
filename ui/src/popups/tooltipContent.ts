// What the tooltip window shows: the content record the bar computes, the
// URL query the window is created with, and how the page reads that query
// back (with its fallbacks) and applies `tooltip:update` records.

export type TooltipType =
  | 'loading'
  | 'downloading'
  | 'processing'
  | 'error'
  | 'coach'
  | 'crash'
  | 'cpudowngrade'
  | 'voicecmd'
  | 'partial';

export const TOOLTIP_TYPES: readonly TooltipType[] = [
  'loading',
  'downloading',
  'processing',
  'error',
  'coach',
  'crash',
  'cpudowngrade',
  'voicecmd',
  'partial',
];

/** The record the bar sends; only the fields of its type matter. */
export interface TooltipContent {
  type: TooltipType;
  model?: string;
  percent?: number;
  busyHint?: string;
  speed?: number;
  eta?: number;
  elapsed?: string;
  error?: string;
  /** The label of the redirected notification's action button (an error's). */
  action?: string;
  /**
   * Set for a redirected warning or error notification: it is headed by its
   * severity and shown whole (it stands in for a toast), where a model or
   * silence error keeps to two lines.
   */
  notice?: NoticeSeverity;
  target?: string;
  success?: boolean;
  text?: string;
  pending?: string;
  silent?: boolean;
  caption?: string;
}

export type NoticeSeverity = 'warning' | 'error';

export type Translate = (key: string, params?: Record<string, unknown>) => string;

/** How the bar's page looks, handed to the tooltip so both match. */
export interface TooltipLook {
  windowOpacity: unknown;
  accent: string;
  accentText: string;
  theme: string;
}

/** The opacity of the live preview's window, whatever window_opacity says. */
export const PREVIEW_OPACITY = 100;

/** The tooltip window's query (without "?"): translated labels, look, type and the type's fields. */
export function tooltipQuery(content: TooltipContent, t: Translate, look: TooltipLook): string {
  const q = new URLSearchParams();
  q.set('mode', 'tooltip');
  q.set('label_loading', t('tooltip.loading'));
  q.set('label_downloading', t('tooltip.downloading'));
  q.set('label_error', t('tooltip.error'));
  q.set('label_warning', t('tooltip.warning'));
  q.set('label_initializing', t('tooltip.initializing'));
  q.set('label_voicecmd', t('floating_bar.voice_command'));
  q.set('label_processing', t('floating_bar.file_processing'));
  if (content.type === 'partial') q.set('opacity', String(PREVIEW_OPACITY));
  else if (typeof look.windowOpacity === 'number' && Number.isFinite(look.windowOpacity)) q.set('opacity', String(look.windowOpacity));
  if (look.accent) q.set('accent', look.accent);
  if (look.accentText) q.set('accent_text', look.accentText);
  q.set('theme', look.theme);
  q.set('type', content.type);
  switch (content.type) {
    case 'error':
      q.set('model', content.model ?? '');
      q.set('error', content.error ?? '');
      if (content.action) q.set('action', content.action);
      if (content.notice) q.set('notice', content.notice);
      break;
    case 'loading':
      if (content.model) q.set('model', content.model);
      if (content.percent) q.set('percent', String(content.percent));
      q.set('busy_hint', content.busyHint ?? '');
      break;
    case 'downloading':
      q.set('model', content.model ?? '');
      q.set('percent', String(Math.round(content.percent ?? 0)));
      q.set('speed', String(content.speed ?? 0));
      q.set('eta', String(Math.round(content.eta ?? 0)));
      break;
    case 'processing':
      if (content.percent !== undefined) q.set('percent', String(content.percent));
      else if (content.elapsed !== undefined) q.set('elapsed', content.elapsed);
      break;
    case 'coach':
      q.set('coach_title', t('floating_bar.coach_title'));
      q.set('coach_text', content.text ?? '');
      q.set('coach_dismiss', t('floating_bar.coach_dismiss'));
      break;
    case 'crash':
      q.set('crash_title', t('floating_bar.crash_title'));
      q.set('crash_text', t('floating_bar.crash_text'));
      q.set('crash_showlog', t('floating_bar.crash_showlog'));
      q.set('crash_dismiss', t('common.dismiss'));
      break;
    case 'cpudowngrade': {
      const target = content.target ?? '';
      q.set('cpudg_title', t('floating_bar.cpu_downgrade_title', { target }));
      q.set('cpudg_text', t('floating_bar.cpu_downgrade_text', { target }));
      q.set('cpudg_download', t('floating_bar.cpu_downgrade_download', { target }));
      q.set('cpudg_dismiss', t('common.dismiss'));
      break;
    }
    case 'voicecmd':
      q.set('model', content.model ?? '');
      q.set('vc_success', content.success === true ? 'true' : 'false');
      break;
    case 'partial':
      q.set('label_listening', t('floating_bar.preview_listening'));
      q.set('label_nosignal', t('floating_bar.preview_no_signal'));
      q.set('label_paused', t('floating_bar.preview_pause'));
      // The text already dictated travels too, so the page shows it before the first update.
      if (content.text) q.set('text', content.text);
      if (content.pending) q.set('pending', content.pending);
      if (content.silent) q.set('silent', 'true');
      if (content.caption) q.set('caption', content.caption);
      break;
  }
  return q.toString();
}

/** Everything the page shows, after the query's fallbacks. */
export interface TooltipPageState {
  type: TooltipType;
  opacity: number;
  accent: string;
  accentText: string;
  theme: string;
  model: string;
  percent: number;
  speed: number;
  eta: number;
  elapsed: string;
  error: string;
  action: string;
  /** The redirected notification's severity; '' for a model or silence error. */
  notice: NoticeSeverity | '';
  busyHint: string;
  target: string;
  success: boolean;
  text: string;
  pending: string;
  silent: boolean;
  caption: string;
  labels: Record<TooltipLabel, string>;
}

export type TooltipLabel =
  | 'loading'
  | 'downloading'
  | 'error'
  | 'warning'
  | 'initializing'
  | 'voicecmd'
  | 'processing'
  | 'listening'
  | 'nosignal'
  | 'paused'
  | 'coach_title'
  | 'coach_text'
  | 'coach_dismiss'
  | 'crash_title'
  | 'crash_text'
  | 'crash_showlog'
  | 'crash_dismiss'
  | 'cpudg_title'
  | 'cpudg_text'
  | 'cpudg_download'
  | 'cpudg_dismiss';

/** The page's own texts when the bar sent none. */
export const LABEL_FALLBACKS: Readonly<Record<TooltipLabel, string>> = {
  loading: 'Loading',
  downloading: 'Downloading',
  error: 'Error',
  warning: 'Warning',
  initializing: 'Initializing...',
  voicecmd: 'Command',
  processing: 'Transcribing file…',
  listening: 'Listening…',
  nosignal: 'No signal',
  paused: 'paused',
  coach_title: '',
  coach_text: '',
  coach_dismiss: 'Dismiss',
  crash_title: '',
  crash_text: '',
  crash_showlog: 'Show log',
  crash_dismiss: 'Dismiss',
  cpudg_title: '',
  cpudg_text: '',
  cpudg_download: 'Download',
  cpudg_dismiss: 'Dismiss',
};

/** The query name of each label. */
const LABEL_PARAMS: Readonly<Record<TooltipLabel, string>> = {
  loading: 'label_loading',
  downloading: 'label_downloading',
  error: 'label_error',
  warning: 'label_warning',
  initializing: 'label_initializing',
  voicecmd: 'label_voicecmd',
  processing: 'label_processing',
  listening: 'label_listening',
  nosignal: 'label_nosignal',
  paused: 'label_paused',
  coach_title: 'coach_title',
  coach_text: 'coach_text',
  coach_dismiss: 'coach_dismiss',
  crash_title: 'crash_title',
  crash_text: 'crash_text',
  crash_showlog: 'crash_showlog',
  crash_dismiss: 'crash_dismiss',
  cpudg_title: 'cpudg_title',
  cpudg_text: 'cpudg_text',
  cpudg_download: 'cpudg_download',
  cpudg_dismiss: 'cpudg_dismiss',
};

export const DEFAULT_PAGE_OPACITY = 80;

function numberParam(q: URLSearchParams, name: string): number {
  const value = Number(q.get(name) ?? '');
  return q.has(name) && Number.isFinite(value) ? value : 0;
}

function noticeParam(value: unknown): NoticeSeverity | '' {
  return value === 'warning' || value === 'error' ? value : '';
}

/** The page's state from its URL query. */
export function readTooltipQuery(search: string): TooltipPageState {
  const q = new URLSearchParams(search);
  const type = q.get('type');
  const labels = {} as Record<TooltipLabel, string>;
  for (const label of Object.keys(LABEL_FALLBACKS) as TooltipLabel[]) {
    labels[label] = q.get(LABEL_PARAMS[label]) ?? LABEL_FALLBACKS[label];
  }
  const opacity = Number(q.get('opacity') ?? '');
  return {
    type: (TOOLTIP_TYPES as readonly string[]).includes(type ?? '') ? (type as TooltipType) : 'loading',
    opacity: q.has('opacity') && Number.isFinite(opacity) ? opacity : DEFAULT_PAGE_OPACITY,
    accent: q.get('accent') ?? '',
    accentText: q.get('accent_text') ?? '',
    theme: q.get('theme') ?? 'dark',
    model: q.get('model') ?? '',
    percent: numberParam(q, 'percent'),
    speed: numberParam(q, 'speed'),
    eta: numberParam(q, 'eta'),
    elapsed: q.get('elapsed') ?? '',
    error: q.get('error') ?? '',
    action: q.get('action') ?? '',
    notice: noticeParam(q.get('notice')),
    busyHint: q.get('busy_hint') ?? '',
    target: q.get('target') ?? '',
    success: q.get('vc_success') === 'true',
    text: q.get('text') ?? '',
    pending: q.get('pending') ?? '',
    silent: q.get('silent') === 'true',
    caption: q.get('caption') ?? '',
    labels,
  };
}

/** The page's state after a `tooltip:update`: only the fields present change. */
export function applyTooltipUpdate(state: TooltipPageState, update: unknown): TooltipPageState {
  if (update === null || typeof update !== 'object') return state;
  const u = update as Record<string, unknown>;
  const next = { ...state };
  if (typeof u.type === 'string' && (TOOLTIP_TYPES as readonly string[]).includes(u.type)) next.type = u.type as TooltipType;
  const texts = ['model', 'elapsed', 'error', 'busyHint', 'target', 'text', 'pending', 'caption'] as const;
  for (const key of texts) if (typeof u[key] === 'string') next[key] = u[key] as string;
  for (const key of ['percent', 'speed', 'eta'] as const) {
    if (typeof u[key] === 'number' && Number.isFinite(u[key])) next[key] = u[key] as number;
  }
  if (typeof u.success === 'boolean') next.success = u.success;
  if (typeof u.silent === 'boolean') next.silent = u.silent;
  // An error sent without an action has none.
  if (next.type === 'error') next.action = typeof u.action === 'string' ? u.action : u.type === 'error' ? '' : next.action;
  // Likewise an error sent without a severity is a model or silence error.
  if (next.type === 'error') next.notice = 'notice' in u ? noticeParam(u.notice) : u.type === 'error' ? '' : next.notice;
  // A caption no longer sent means none (the record always carries the live preview's).
  if (next.type === 'partial' && u.type === 'partial' && !('caption' in u)) next.caption = '';
  return next;
}

/** The page's state after `bv:download_progress` {model_id, percent, speed_mbps, eta_seconds}. */
export function applyDownloadProgress(state: TooltipPageState, payload: unknown): TooltipPageState {
  if (payload === null || typeof payload !== 'object') return state;
  const p = payload as Record<string, unknown>;
  const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  return {
    ...state,
    type: 'downloading',
    model: typeof p.model_id === 'string' ? p.model_id : state.model,
    percent: num(p.percent),
    speed: num(p.speed_mbps),
    eta: num(p.eta_seconds),
  };
}
