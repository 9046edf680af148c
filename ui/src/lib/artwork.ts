// The interface's pictures, served from the page's own origin. Sources are
// the SVG files in ui/art/; scripts/render-artwork renders these files.

import mascotCalm from '../assets/art/mascot-calm.png';
import mascotHappy from '../assets/art/mascot-happy.png';
import mascotSorry from '../assets/art/mascot-sorry.png';
import mascotSleepy from '../assets/art/mascot-sleepy.png';
import emptyModels from '../assets/art/empty-models.png';
import emptyHistory from '../assets/art/empty-history.png';
import emptyMicrophone from '../assets/art/empty-microphone.png';
import wizardMicrophone from '../assets/art/wizard-microphone.png';
import wizardKeyboard from '../assets/art/wizard-keyboard.png';
import aboutPicture from '../assets/art/about.webp';

export type MascotMood = 'calm' | 'happy' | 'sorry' | 'sleepy';

export const MASCOT_MOODS: readonly MascotMood[] = ['calm', 'happy', 'sorry', 'sleepy'];

export const mascotImages: Readonly<Record<MascotMood, string>> = {
  calm: mascotCalm,
  happy: mascotHappy,
  sorry: mascotSorry,
  sleepy: mascotSleepy,
};

/** Pictures of the empty states, with the width each is shown at (CSS pixels). */
export const emptyStateImages = {
  models: { src: emptyModels, width: 140 },
  history: { src: emptyHistory, width: 120 },
  microphone: { src: emptyMicrophone, width: 120 },
} as const;

/** The wizard's step pictures, with the width each is shown at. */
export const wizardImages = {
  microphone: { src: wizardMicrophone, width: 104 },
  hotkey: { src: wizardKeyboard, width: 96 },
} as const;

export const aboutImage = aboutPicture;
