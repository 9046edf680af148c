// The guided tours of the settings pages: for each page but About, the
// elements (their `data-tour` markers) its cards spotlight one after another,
// the sub-tab a card needs, and the keys of its title and body.

import type { PageId } from '../pages';

export interface TourStep {
  /** The `data-tour` value of the element to spotlight. */
  target: string;
  /** The sub-tab switched to before the step, when it needs one. */
  subtab?: string;
  titleKey: string;
  bodyKey: string;
}

export interface Tour {
  /** Equal to the page id. */
  id: PageId;
  section: PageId;
  steps: readonly TourStep[];
}

const step = (group: string, name: string, target: string, subtab?: string): TourStep => ({
  target,
  ...(subtab ? { subtab } : {}),
  titleKey: `tours.${group}.${name}_title`,
  bodyKey: `tours.${group}.${name}_body`,
});

const tour = (id: PageId, steps: TourStep[]): Tour => ({ id, section: id, steps });

export const TOURS: readonly Tour[] = [
  tour('voice_commands', [
    step('vc', 'enable', 'vc-enable'),
    step('vc', 'pipeline', 'vc-hero', 'params'),
    step('vc', 'wake', 'vc-sec-wake', 'params'),
    step('vc', 'verbs', 'vc-sec-verbs', 'params'),
    step('vc', 'safety', 'vc-sec-safety', 'params'),
    step('vc', 'commands', 'vc-commands', 'commands'),
    step('vc', 'test', 'vc-test', 'commands'),
  ]),
  tour('general', [
    step('gen', 'ready', 'gen-ready'),
    step('gen', 'startup', 'gen-startup'),
    step('gen', 'hotkeys', 'gen-hotkeys'),
    step('gen', 'insert', 'gen-insert'),
    step('gen', 'feedback', 'gen-feedback'),
  ]),
  tour('appearance', [step('app', 'theme', 'app-theme'), step('app', 'accent', 'app-accent'), step('app', 'window', 'app-window')]),
  tour('model', [step('model', 'active', 'model-active'), step('model', 'service', 'model-service'), step('model', 'lang', 'model-lang')]),
  tour('audio', [step('audio', 'mic', 'audio-mic'), step('audio', 'test', 'audio-test'), step('audio', 'vad', 'audio-vad'), step('audio', 'rec', 'audio-rec')]),
  tour('llm', [
    step('text', 'vocab', 'text-vocab', 'basic'),
    step('text', 'replace', 'text-replace', 'basic'),
    step('llm', 'enable', 'llm-enable', 'connection'),
    step('llm', 'connect', 'llm-connect', 'connection'),
    step('llm', 'modes', 'llm-modes', 'modes'),
    step('llm', 'translate', 'llm-translate', 'modes'),
    step('llm', 'apps', 'llm-apps', 'apps'),
  ]),
  tour('performance', [
    step('perf', 'recommend', 'perf-recommend'),
    step('perf', 'bench', 'perf-bench'),
    step('perf', 'usage', 'perf-usage'),
    step('perf', 'memory', 'perf-memory'),
  ]),
  tour('advanced', [step('adv', 'history', 'adv-history'), step('adv', 'logs', 'adv-logs'), step('adv', 'backup', 'adv-backup')]),
  tour('history', [
    step('hist', 'stats', 'hist-stats'),
    step('hist', 'vc', 'hist-vc'),
    step('hist', 'toolbar', 'hist-toolbar'),
    step('hist', 'search', 'hist-search'),
  ]),
];

/** The tour of a page, or null (About and unknown ids have none). */
export function tourForPage(id: string): Tour | null {
  return TOURS.find((t) => t.id === id) ?? null;
}

export const CARD_WIDTH = 360;
export const CARD_MARGIN = 12;
export const CARD_GAP = 14;
/** The card's height until it is measured. */
export const CARD_DEFAULT_HEIGHT = 180;
/** The spotlight is the element's box grown by this much on every side. */
export const SPOTLIGHT_PADDING = 8;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The spotlight of an element box: grown by SPOTLIGHT_PADDING on every side. */
export function spotlightOf(box: Rect): Rect {
  return {
    left: box.left - SPOTLIGHT_PADDING,
    top: box.top - SPOTLIGHT_PADDING,
    width: box.width + 2 * SPOTLIGHT_PADDING,
    height: box.height + 2 * SPOTLIGHT_PADDING,
  };
}

/**
 * Where the card goes: null without a spotlight (centred by the view); else
 * 14 px below the spotlight, or above it when below would end less than 12 px
 * from the bottom (never less than 12 px from the top), the left edge at the
 * spotlight's, kept within 12 .. width - 360 - 12 (never below 12).
 */
export function placeTourCard(
  spotlight: Rect | null,
  cardHeight: number | null,
  windowSize: { width: number; height: number },
): { left: number; top: number } | null {
  if (spotlight === null) return null;
  const height = cardHeight ?? CARD_DEFAULT_HEIGHT;
  const below = spotlight.top + spotlight.height + CARD_GAP;
  const top =
    below + height > windowSize.height - CARD_MARGIN ? Math.max(CARD_MARGIN, spotlight.top - CARD_GAP - height) : below;
  const maxLeft = Math.max(CARD_MARGIN, windowSize.width - CARD_WIDTH - CARD_MARGIN);
  const left = Math.min(maxLeft, Math.max(CARD_MARGIN, spotlight.left));
  return { left, top };
}
