// The toast icons the interface draws itself: the signs that notifications
// name by their character are shown as the icon set's SVG pictures, so they
// look the same on every desktop whatever its fonts. Any other icon text is
// shown as it is.
import { Download, Info, TriangleAlert } from '@lucide/svelte';

const ICONS: Readonly<Record<string, typeof Info>> = {
  'ℹ': Info,
  '⚠': TriangleAlert,
  '⚠️': TriangleAlert,
  '⬇': Download,
};

/** The SVG icon component for a toast's icon text, or null for a text shown as it is. */
export function toastIconComponent(icon: string): typeof Info | null {
  return Object.hasOwn(ICONS, icon) ? ICONS[icon] : null;
}
