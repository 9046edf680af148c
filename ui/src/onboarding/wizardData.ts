// The wizard's fixed data: the models it offers, in display order, and the
// names of its steps.

export const WHISPER_SERVICE = 'whisper-cpp';
/** The model the wizard starts with; the system check replaces it only while it is still this one. */
export const STARTING_MODEL = 'large-v3-turbo';

export interface WizardModel {
  id: string;
  name: string;
  size: string;
  service: string;
  description: { en: string; ru: string };
  hint: { en: string; ru: string };
}

export const ONBOARDING_MODELS: readonly WizardModel[] = [
  {
    id: 'large-v3-turbo',
    name: 'Large V3 Turbo',
    size: '1.6 GB',
    service: WHISPER_SERVICE,
    description: {
      en: 'Best balance of speed and quality. 8x faster than Large V3 with nearly identical accuracy. Supports 100+ languages.',
      ru: 'Лучший баланс скорости и качества. В 8 раз быстрее Large V3 почти без потери точности. Поддерживает более 100 языков.',
    },
    hint: { en: 'VRAM: ~2 GB', ru: 'Видеопамять: ~2 ГБ' },
  },
  {
    id: 'gigaam-v3-int8',
    name: 'GigaAM v3 (Русский)',
    size: '225 MB',
    service: 'gigaam',
    description: {
      en: 'Best model for Russian speech. Punctuation and capitalization. Compact (225 MB), fast on GPU. Russian only.',
      ru: 'Лучшая модель для русской речи. Расставляет знаки препинания и заглавные буквы. Компактная (225 МБ), быстрая на GPU. Только русский язык.',
    },
    hint: { en: 'VRAM: ~500 MB', ru: 'Видеопамять: ~500 МБ' },
  },
  {
    id: 'gigaam-v3-e2e-ctc',
    name: 'GigaAM v3 FP32 (Русский)',
    size: '886 MB',
    service: 'gigaam',
    description: {
      en: 'Full-precision Russian model. Highest GigaAM quality with punctuation and capitalization. Russian only.',
      ru: 'Русская модель полной точности. Наивысшее качество GigaAM со знаками препинания и заглавными буквами. Только русский язык.',
    },
    hint: { en: 'VRAM: ~2 GB', ru: 'Видеопамять: ~2 ГБ' },
  },
  {
    id: 'large-v3',
    name: 'Large V3',
    size: '3.1 GB',
    service: WHISPER_SERVICE,
    description: {
      en: 'Maximum accuracy for demanding tasks. Best for professional transcription and rare languages.',
      ru: 'Максимальная точность для сложных задач. Лучше всего для профессиональной расшифровки и редких языков.',
    },
    hint: { en: 'VRAM: ~4 GB', ru: 'Видеопамять: ~4 ГБ' },
  },
  {
    id: 'medium',
    name: 'Medium',
    size: '1.5 GB',
    service: WHISPER_SERVICE,
    description: {
      en: 'Good accuracy with moderate resource usage. Suitable for most languages and general use.',
      ru: 'Хорошая точность при умеренных требованиях. Подходит для большинства языков и повседневной работы.',
    },
    hint: { en: 'VRAM: ~2 GB', ru: 'Видеопамять: ~2 ГБ' },
  },
  {
    id: 'small',
    name: 'Small',
    size: '466 MB',
    service: WHISPER_SERVICE,
    description: {
      en: 'Lightweight model. Fast inference, good for limited VRAM or disk space.',
      ru: 'Лёгкая модель. Быстрое распознавание, подходит при нехватке видеопамяти или места на диске.',
    },
    hint: { en: 'VRAM: ~1 GB', ru: 'Видеопамять: ~1 ГБ' },
  },
  {
    id: 'base',
    name: 'Base',
    size: '142 MB',
    service: WHISPER_SERVICE,
    description: {
      en: 'Minimal model. Very fast but lower accuracy. Ideal for quick dictation.',
      ru: 'Минимальная модель. Очень быстрая, но менее точная. Идеальна для коротких диктовок.',
    },
    hint: { en: 'VRAM: ~500 MB', ru: 'Видеопамять: ~500 МБ' },
  },
  {
    id: 'tiny',
    name: 'Tiny',
    size: '75 MB',
    service: WHISPER_SERVICE,
    description: {
      en: 'Smallest model. Fastest inference, minimal resources. Basic accuracy only.',
      ru: 'Самая маленькая модель. Самое быстрое распознавание, минимум ресурсов. Только базовая точность.',
    },
    hint: { en: 'VRAM: ~400 MB', ru: 'Видеопамять: ~400 МБ' },
  },
];

export const wizardModel = (id: string): WizardModel | undefined => ONBOARDING_MODELS.find((m) => m.id === id);

/** The service of a model id: its row's, else Whisper. */
export const serviceOfModel = (id: string): string => wizardModel(id)?.service ?? WHISPER_SERVICE;

/** The steps by number, as data-step and the log name them. */
export const STEP_IDS = ['welcome', 'model', 'microphone', 'hotkey', 'tryit', 'done'] as const;
export type StepId = (typeof STEP_IDS)[number];
export const STEP = { welcome: 0, model: 1, microphone: 2, hotkey: 3, tryit: 4, done: 5 } as const;
export const LAST_STEP = STEP.done;

export type WizardFlow = 'full' | 'model';
