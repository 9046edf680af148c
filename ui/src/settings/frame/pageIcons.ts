// The icon of each settings page in the sidebar.
import { Activity, Box, Info, Mic, Palette, RotateCcwClock, Settings, Volume2, WandSparkles, Wrench } from '@lucide/svelte';
import type { PageId } from '../pages';

export const PAGE_ICONS: Readonly<Record<PageId, typeof Settings>> = {
  general: Settings,
  appearance: Palette,
  model: Box,
  audio: Volume2,
  voice_commands: Mic,
  llm: WandSparkles,
  performance: Activity,
  advanced: Wrench,
  history: RotateCcwClock,
  about: Info,
};
