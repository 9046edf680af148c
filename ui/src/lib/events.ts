// The names of the events pages and back end exchange, by constant.

/** Events of the back end (and the few the interface sends to it). */
export const BACKEND_EVENTS = {
  FULLY_READY: 'bv:fully_ready',
  DISPLAY_CHANGE_HANDLED: 'bv:display_change_handled',
  KEYRING_UNAVAILABLE: 'bv:keyring_unavailable',
  /** A settings or data folder took no file at start; payload {writable: false, path, error}. */
  DATA_FOLDER_UNWRITABLE: 'bv:data_folder_unwritable',
  /** No program on the desktop opened a folder; payload {path}. */
  FOLDER_NOT_OPENED: 'bv:folder_not_opened',
  RECORDING_STARTED: 'bv:recording_started',
  RECORDING_STOPPED: 'bv:recording_stopped',
  RECORDING_CANCELLED: 'bv:recording_cancelled',
  RECORDING_ERROR: 'bv:recording_error',
  RECORDING_PROMOTED_TO_TOGGLE: 'bv:recording_promoted_to_toggle',
  PTT_UNRELIABLE_HINT: 'bv:ptt_unreliable_hint',
  AUDIO_LEVEL: 'bv:audio_level',
  MIC_TEST_LEVEL: 'bv:mic_test_level',
  MIC_TEST_ERROR: 'bv:mic_test_error',
  MIC_TEST_COMPLETE: 'bv:mic_test_complete',
  TRANSCRIPTION_STARTED: 'bv:transcription_started',
  TRANSCRIPTION_PROGRESS: 'bv:transcription_progress',
  TRANSCRIPTION_COMPLETED: 'bv:transcription_completed',
  TRANSCRIPTION_ERROR: 'bv:transcription_error',
  LLM_PROCESSING: 'bv:llm_processing',
  LLM_ERROR: 'bv:llm_error',
  LLM_LOADING: 'bv:llm_loading',
  MODEL_LOADING: 'bv:model_loading',
  MODEL_LOADED: 'bv:model_loaded',
  MODEL_LOAD_ERROR: 'bv:model_load_error',
  MODEL_UNLOADED: 'bv:model_unloaded',
  MODEL_MISSING: 'bv:model_missing',
  MODEL_INTEGRITY_FAILED: 'bv:model_integrity_failed',
  NO_MODELS_AVAILABLE: 'bv:no_models_available',
  GPU_FALLBACK: 'bv:gpu_fallback',
  CPU_DOWNGRADE: 'bv:cpu_downgrade',
  GPU_RELOAD_SKIPPED: 'bv:gpu_reload_skipped',
  GPU_RESTART_REQUIRED: 'bv:gpu_restart_required',
  DOWNLOAD_PROGRESS: 'bv:download_progress',
  DOWNLOAD_COMPLETED: 'bv:download_completed',
  DOWNLOAD_ERROR: 'bv:download_error',
  LLM_DOWNLOAD_PROGRESS: 'bv:llm_download_progress',
  LLM_DOWNLOAD_COMPLETED: 'bv:llm_download_completed',
  LLM_DOWNLOAD_ERROR: 'bv:llm_download_error',
  SSL_BYPASS_ENABLED: 'bv:ssl_bypass_enabled',
  SETTINGS_CHANGED: 'bv:settings_changed',
  ERROR: 'bv:error',
  VOICE_COMMAND_EXECUTED: 'bv:voice_command_executed',
  HISTORY_ENTRY_ADDED: 'bv:history_entry_added',
  HISTORY_SAVE_FAILED: 'bv:history_save_failed',
  FULLSCREEN_CHANGED: 'bv:fullscreen_changed',
  /** Nobody can see the screen (its saver is on or it is blanked, or the session is locked): a JSON boolean. */
  SCREEN_UNSEEN: 'bv:screen_unseen',
  CLI_TOGGLE_RECORDING: 'bv:cli_toggle_recording',
  TRAY_TOGGLE_RECORDING: 'bv:tray_toggle_recording',
  TRAY_SWITCH_MODEL: 'bv:tray_switch_model',
  OPEN_HISTORY_TAB: 'bv:open_history_tab',
  SETTINGS_WINDOW_READY: 'bv:settings_window_ready',
  ABOUT_WINDOW_READY: 'bv:about_window_ready',
  CHECK_FOR_UPDATES: 'bv:check_for_updates',
  UPDATE_NOTIFICATION_CLICKED: 'bv:update_notification_clicked',
  DEVICE_FALLBACK: 'bv:device_fallback',
  INPUT_DEVICE_CHANGED: 'bv:input_device_changed',
  PERF_TEST_PROGRESS: 'bv:perf_test_progress',
  PERF_TEST_COMPLETE: 'bv:perf_test_complete',
  PERF_TEST_CANCELLED: 'bv:perf_test_cancelled',
  PERF_TEST_ERROR: 'bv:perf_test_error',
  PERF_TEST_READY: 'bv:perf_test_ready',
  PERF_TEST_ROLLED_BACK: 'bv:perf_test_rolled_back',
  PROFILE_CHANGED: 'bv:profile_changed',
  LIVE_PREVIEW: 'bv:live_preview',
} as const;

/** Events sent and received only by pages. */
export const UI_EVENTS = {
  RERUN_ONBOARDING: 'bv:rerun_onboarding',
  OPEN_MODEL_CATALOG: 'bv:open_model_catalog',
  SHOW_DOWNLOAD_DIALOG: 'bv:show_download_dialog',
  NAVIGATE_SETTINGS_SECTION: 'bv:navigate_settings_section',
  START_SECTION_TOUR: 'bv:start_section_tour',
  LAUNCH_MODEL_SETUP: 'bv:launch_model_setup',
  MODEL_BUSY: 'bv:model_busy',
  BATCH_PROGRESS: 'bv:batch_progress',
  RESULT_TEXT: 'bv:result_text',
  RESULT_PROGRESS: 'bv:result_progress',
  RESULT_READY: 'bv:result_ready',
  RESULT_RETRY_FAILED: 'bv:result_retry_failed',
  TRANSCRIBE_ACTION: 'bv:transcribe_action',
  TRANSCRIBE_STATE: 'bv:transcribe_state',
  TRANSCRIBE_READY: 'bv:transcribe_ready',
} as const;

/** Events of text insertion. */
export const TEXT_EVENTS = {
  TEXT_INSERT_ERROR: 'text:insert_error',
} as const;

/**
 * Start-up notices held until the windows listen: a damaged settings.json or
 * history.db was kept aside and started over (payload {backup}); both data
 * folders hold the program's stores, so the older one was left as it was
 * (payload {path: the older folder, in_use: the folder in use}).
 */
export const STORE_RESET_EVENTS = {
  SETTINGS_RESET: 'bv:settings_reset',
  HISTORY_RESET: 'bv:history_reset',
  DATA_FOLDER_LEFT: 'bv:data_folder_left',
} as const;
