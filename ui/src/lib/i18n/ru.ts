import type { Dictionary } from './dictionary';

// Russian texts of the interface, with the same keys as the English tree.
export const ru: Dictionary = {
  common: {
    close: 'Закрыть',
    loading: 'Загрузка...',
    error: 'Ошибка',
    ui_error: 'Ошибка интерфейса',
    retry: 'Повторить',
  },
  notifications: {
    device_fallback: 'Микрофон недоступен — переключено на «{device}»',
  },
  app: {
    title: 'Brimvale',
    about: 'О программе',
    description: 'Точное распознавание речи без интернета. Быстро, приватно, без облака.',
  },
  licenses: {
    title: 'Лицензии открытого ПО',
  },
  splash: {
    still_working: 'Всё ещё работаем, это может занять немного времени…',
  },
  context_menu: {
    settings: 'Настройки',
  },
  settings: {
    title: 'Настройки',
  },
  dialogs: {
    transcription_progress: {
      title: 'Обработка файлов',
    },
    transcription_result: {
      title: 'Результат распознавания',
    },
  },
  onboarding: {
    complete_failed: 'Не удалось сохранить настройку — мастер откроется снова при следующем запуске. Подробности в журнале.',
  },
  errors: {
    generic: 'Произошла ошибка',
  },
};
