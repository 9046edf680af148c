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
    transcription_completed: 'Transcription completed',
    device_fallback: 'Microphone unavailable — switched to “{device}”',
    insert_failed: 'Could not insert text — saved to history',
    insert_failed_clipboard: 'Could not insert text — copied to clipboard',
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
    general: {
      ptt_unreliable_hint: 'Windows reset your hotkey combo several times mid-hold, cutting the recording. Try a combo without the Win key.',
    },
    llm: {
      error_title: 'LLM post-processing failed',
      err_model_unavailable: 'Model unavailable. Pick an installed model in Settings → LLM.',
      err_auth: 'LLM API key is wrong or missing. Check the key in Settings → LLM.',
      err_timeout: 'LLM didn\'t respond in time — the model was likely not loaded. Keep it loaded in LM Studio or raise the timeout.',
      err_connection: 'LLM service unreachable. Is it running? Check the address.',
      err_server: 'LLM service returned an error. See the log for details.',
      err_base_url: 'Base URL is not set for the custom provider.',
      err_no_content: 'The model returned no text — likely a reasoning model (it spent its token budget thinking). Pick a regular model or raise the token limit.',
      err_rate_limited: 'OpenRouter rate limit hit. Wait a moment, switch model, or top up your balance for higher limits.',
      err_generic: 'LLM post-processing did not run — the text was inserted unchanged.',
      err_model_unloaded: 'The model is unloaded in LM Studio. Load it, or enable JIT loading (Idle TTL) in LM Studio settings.',
    },
  },
  dialogs: {
    transcription_progress: {
      title: 'Processing Files',
    },
    transcription_result: {
      title: 'Transcription Result',
    },
  },
  security: {
    ssl_bypass_enabled_title: 'SSL Verification Disabled',
    ssl_bypass_enabled_message: 'SSL certificate verification was automatically disabled to download the model. This may be required on corporate networks or in certain regions.',
    ssl_bypass_enabled_details: 'Model: {model}. You can re-enable SSL verification in Settings > Advanced.',
  },
  onboarding: {
    complete_failed: 'Could not save your setup — the wizard will open again next launch. See the log for details.',
  },
  errors: {
    file_not_found: 'File not found: {path}',
    load_file_failed: 'Failed to load file',
    no_speech_in_file: 'No speech detected in the file',
    transcribe_file_failed: 'Failed to transcribe the file',
    history_save_failed: 'Text inserted, but saving to History failed',
    transcription_watchdog_reset: 'Transcription hung and was reset',
    generic: 'An error occurred',
    model_loading: 'Model is loading, please wait…',
    model_loading_for: 'The model has been loading for {seconds}s, hold on…',
    model_load_failed: 'Could not load the model. Check accelerator/GPU settings or pick another model',
    no_model: 'No model is loaded. Download and activate a model first',
    not_recording: 'Recording is not active',
    mic_unavailable: 'Microphone unavailable — check the connection and the selected device',
    missing_file: 'File not found — it may have been moved or deleted',
    access_denied: 'Access denied — the file or device is busy, or permissions are missing',
    network: 'Network problem — check your connection and retry',
    hotkey_in_use: 'This combination is already taken by another app — pick a different one',
    unexpected: 'Unexpected error. See the logs for details (Settings → Advanced)',
  },
};
