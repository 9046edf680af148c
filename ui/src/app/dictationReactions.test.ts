import { describe, expect, it } from 'vitest';
import { createTestBus, settle } from '../stores/storeTestBus';
import { downloadErrorKey } from '../lib/errorWording';
import { installDictationReactions } from './dictationReactions';
import type { PresentedError } from './errorPresenter';

function harness(answers: Record<string, unknown> = {}) {
  const bus = createTestBus(answers);
  const seen: string[] = [];
  const presented: PresentedError[] = [];
  const actions: { message: string; label: string; onClick: () => void; duration?: number }[] = [];
  const retried: unknown[] = [];
  const emitted: string[] = [];
  const models = {
    models: [{ id: 'large', service: 'whisper-cpp' }],
    failedDownloads: [] as { modelId: string; service: string; error: string; timestamp: number }[],
    selectModel: async (id: string) => void seen.push(`select ${id}`),
    loadModel: async (id: string) => void seen.push(`load ${id}`),
    refreshModels: async () => {
      seen.push('refresh');
      return [];
    },
    retryFailedDownload: async (f: unknown) => void retried.push(f),
    offerCpuDowngrade: (target: string) => void seen.push(`offer ${target}`),
  };
  const dictation = {
    setTranscribing: (on: boolean) => void seen.push(`transcribing ${on}`),
    setTranscriptionProgress: (stage: string, percent: number) => void seen.push(`progress ${stage} ${percent}`),
    markRetryAvailable: () => void seen.push('retry offered'),
    clearRetry: () => void seen.push('retry cleared'),
    retryTranscription: async () => {
      seen.push('retry sent');
      return true;
    },
    recordSilenceNotice: (reason: string) => void seen.push(`notice ${reason}`),
  };
  installDictationReactions({
    listen: (event, handler) => bus.listen(event, handler),
    emit: async (event) => void emitted.push(event),
    engineCommand: (name, params) => bus.engineCommand(name, params),
    models: models as never,
    dictation: dictation as never,
    present: (error) => void presented.push(error),
    notifyWarning: (message, options) => void seen.push(`warning ${message} ${options?.duration}`),
    notifyError: (message, options) => void seen.push(`error ${message} ${options?.duration}`),
    notifyWithAction: (message, _severity, action, options) => void actions.push({ message, ...action, duration: options?.duration }),
    sendOsNotification: async (title, body) => void seen.push(`os ${title}: ${body}`),
    copyText: async (text) => void seen.push(`copied ${text}`),
    t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    friendlyError: (e) => `friendly(${JSON.stringify(e)})`,
    log: { info: () => {}, warn: () => {}, error: () => {} },
  });
  return { bus, seen, presented, actions, retried, emitted, models };
}

describe('download errors', () => {
  it('words the failure by its code', () => {
    const wording: [unknown, string][] = [
      [{ error: 'Insufficient disk space: 1 MB free', code: 'storage' }, 'dialogs.model_download.err_disk'],
      [{ error: 'Download request failed: dns error', code: 'network' }, 'dialogs.model_download.err_network'],
      [{ error: 'Insufficient disk space', code: 'internal' }, 'dialogs.error.model_download_failed'],
      [{ error: 'Insufficient disk space' }, 'dialogs.error.model_download_failed'],
    ];
    for (const [payload, key] of wording) expect(downloadErrorKey(payload), JSON.stringify(payload)).toBe(key);
  });

  it('presents the failure with a Retry of that model, and nothing for a cancel', async () => {
    const h = harness();
    h.bus.emit('bv:download_error', { model_id: 'large', error: 'Insufficient disk space: 1 MB free', code: 'storage' });
    expect(h.presented).toHaveLength(1);
    expect(h.presented[0]).toMatchObject({ title: 'dialogs.error.download_error', message: 'dialogs.model_download.err_disk {"model":"large"}', details: 'Insufficient disk space: 1 MB free' });
    h.presented[0].action?.onClick();
    await settle();
    expect(h.retried).toEqual([{ modelId: 'large', service: 'whisper-cpp', error: 'Insufficient disk space: 1 MB free', timestamp: 0 }]);
    h.bus.emit('bv:download_error', { model_id: 'large', error: 'Download cancelled', code: 'cancelled' });
    expect(h.presented).toHaveLength(1);
  });

  it('names the models folder of a failed download, opens it and copies its path', async () => {
    const h = harness();
    h.bus.emit('bv:download_error', { model_id: 'base', error: 'Could not resolve host: huggingface.co', code: 'network', folder: '/home/u/.local/share/Brimvale/models/ggml' });
    const folder = h.presented[0].folder;
    expect(folder).toMatchObject({ label: 'dialogs.model_download.folder_hint', path: '/home/u/.local/share/Brimvale/models/ggml' });
    folder?.open();
    await folder?.copy();
    await settle();
    expect(h.bus.sent).toContainEqual({ name: 'open_folder_path', params: { path: '/home/u/.local/share/Brimvale/models/ggml' } });
    expect(h.seen).toContain('copied /home/u/.local/share/Brimvale/models/ggml');
    // A failure without a folder (an older back end, a refused request) shows none.
    h.bus.emit('bv:download_error', { model_id: 'base', error: 'Already downloading model: small', code: 'busy' });
    expect(h.presented[1].folder).toBeNull();
  });
});

describe('dictation events', () => {
  it('offers a retry when the audio is kept, else an error toast and an OS notification', async () => {
    const kept = harness({ has_retry_audio: { available: true } });
    kept.bus.emit('bv:transcription_error', { error: 'decoder failed', code: 'internal' });
    await settle();
    // The whole payload, code included, is worded.
    expect(kept.actions).toMatchObject([{ message: 'friendly({"error":"decoder failed","code":"internal"})', label: 'common.retry', duration: 10_000 }]);
    kept.actions[0].onClick();
    await settle();
    expect(kept.seen).toEqual(['transcribing false', 'retry offered', 'retry sent']);

    for (const [answers, payload] of [
      [{ has_retry_audio: { available: false } }, { error: 'decoder failed' }],
      [{ has_retry_audio: { available: true } }, { error: 'decoder failed', file: '/a.wav' }],
    ] as const) {
      const lost = harness(answers);
      lost.bus.emit('bv:transcription_error', payload);
      await settle();
      expect(lost.actions).toEqual([]);
      const friendly = `friendly(${JSON.stringify(payload)})`;
      expect(lost.seen).toEqual(['transcribing false', `error ${friendly} 6000`, `os dialogs.error.transcription_error: ${friendly}`]);
    }
  });

  const capture = { error: 'Audio device error: Failed to start capture: busy', code: 'not_found', reason: 'mic_unavailable' };
  const recordingErrors: [string, Record<string, string>, string[]][] = [
    ['a model still loading', { error: 'Model loading error: Model is loading, please wait.', code: 'busy', reason: 'model_still_loading' }, ['warning dialogs.error.model_loading_wait 4000']],
    ['no model', { error: 'Model load error: No model loaded. Download and activate a model first.', code: 'not_found', reason: 'no_model_loaded' }, ['notice no_model']],
    ['a capture failure', capture, [`error friendly(${JSON.stringify(capture)}) 6000`, `os dialogs.error.recording_error: friendly(${JSON.stringify(capture)})`]],
    // The words of an uncoded text decide nothing.
    ['an uncoded "Model loading error:" text', { error: 'Model loading error: x' }, ['error friendly({"error":"Model loading error: x"}) 6000', 'os dialogs.error.recording_error: friendly({"error":"Model loading error: x"})']],
  ];
  for (const [name, payload, wanted] of recordingErrors) {
    it(`recording error: ${name}`, async () => {
      const h = harness();
      h.bus.emit('bv:recording_error', payload);
      await settle();
      expect(h.seen).toEqual(wanted);
    });
  }

  it('turns cancelled completions into the bar notices and clears the retry', () => {
    const h = harness();
    h.bus.emit('bv:transcription_started');
    h.bus.emit('bv:transcription_progress', { stage: 'decoding', percent: 40 });
    h.bus.emit('bv:transcription_completed', { cancelled: true, reason: 'no_audio' });
    h.bus.emit('bv:transcription_completed', { cancelled: true, reason: 'too_short' });
    h.bus.emit('bv:recording_stopped', {});
    h.bus.emit('bv:recording_stopped', { reason: 'watchdog_timeout' });
    expect(h.seen).toEqual([
      'transcribing true',
      'progress decoding 40',
      'transcribing false',
      'retry cleared',
      'notice silence',
      'transcribing false',
      'retry cleared',
      'notice too_short',
      'transcribing false',
      'warning errors.transcription_watchdog_reset 6000',
    ]);
  });

  it('switches the model from the tray, opens the model setup when it is missing, and downgrades once', async () => {
    const h = harness();
    h.bus.emit('bv:tray_switch_model', { model_id: 'base' });
    await settle();
    h.bus.emit('bv:model_missing');
    h.bus.emit('bv:cpu_downgrade', { target: 'small', target_installed: false });
    h.bus.emit('bv:cpu_downgrade', { target: 'base', target_installed: true });
    await settle();
    expect(h.seen).toEqual(['select base', 'load base', 'refresh', 'offer small']);
    expect(h.emitted).toEqual(['bv:launch_model_setup']);
  });
});
