// English texts of the interface, as a tree: a key is the dotted path to a
// leaf ("dialogs.error.title"). The Russian tree has the same keys.
export const en = {
  common: {
    close: 'Close',
    loading: 'Loading...',
    error: 'Error',
    ui_error: 'UI error',
    retry: 'Retry',
  },
  notifications: {
    device_fallback: 'Microphone unavailable — switched to “{device}”',
  },
  app: {
    title: 'Brimvale',
    about: 'About',
    description: 'Accurate offline speech recognition. Fast, private, no cloud.',
  },
  licenses: {
    title: 'Open source licenses',
  },
  splash: {
    still_working: 'Still working, this may take a moment…',
  },
  context_menu: {
    settings: 'Settings',
  },
  settings: {
    title: 'Settings',
  },
  dialogs: {
    transcription_progress: {
      title: 'Processing Files',
    },
    transcription_result: {
      title: 'Transcription Result',
    },
  },
  onboarding: {
    complete_failed: 'Could not save your setup — the wizard will open again next launch. See the log for details.',
  },
  errors: {
    generic: 'An error occurred',
  },
};
