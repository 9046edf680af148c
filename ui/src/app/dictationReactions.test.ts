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
    t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    friendlyError: (e) => `friendly(${String(e)})`,
    log: { info: () => {}, warn: () => {}, error: () => {} },
  });
  return { bus, seen, presented, actions, retried, emitted, models };
}

describe('download errors', () => {
  const wording: [string, string][] = [
    ['Insufficient disk space', 'dialogs.model_download.err_disk'],
    ['Not enough disk space: need 2 GB', 'dialogs.model_download.err_disk'],
    ['Request timed out', 'dialogs.model_download.err_timeout'],
    ['DNS lookup failed', 'dialogs.model_download.err_network'],
    ['stream error in body', 'dialogs.model_download.err_network'],
    ['HTTP 404', 'dialogs.error.model_download_failed'],
  ];
  for (const [error, key] of wording) it(`"${error}" reads as ${key}`, () => expect(downloadErrorKey(error)).toBe(key));

  it('presents the failure with a Retry of that model, and nothing for a cancel', async () => {
    const h = harness();
    h.bus.emit('bv:download_error', { model_id: 'large', error: 'Insufficient disk space' });
    expect(h.presented).toHaveLength(1);
    expect(h.presented[0]).toMatchObject({ title: 'dialogs.error.download_error', message: 'dialogs.model_download.err_disk {"model":"large"}', details: 'Insufficient disk space' });
    h.presented[0].action?.onClick();
    await settle();
    expect(h.retried).toEqual([{ modelId: 'large', service: 'whisper-cpp', error: 'Insufficient disk space', timestamp: 0 }]);
    for (const error of ['Download CANCELLED by user', 'Загрузка отменена']) h.bus.emit('bv:download_error', { model_id: 'large', error });
    expect(h.presented).toHaveLength(1);
  });
});

describe('dictation events', () => {
  it('offers a retry when the audio is kept, else an error toast and an OS notification', async () => {
    const kept = harness({ has_retry_audio: { available: true } });
    kept.bus.emit('bv:transcription_error', { error: 'decoder failed' });
    await settle();
    expect(kept.actions).toMatchObject([{ message: 'friendly(decoder failed)', label: 'common.retry', duration: 10_000 }]);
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
      expect(lost.seen).toEqual(['transcribing false', 'error friendly(decoder failed) 6000', 'os dialogs.error.transcription_error: friendly(decoder failed)']);
    }
  });

  const recordingErrors: [string, string[]][] = [
    ['Model loading error: x', ['warning dialogs.error.model_loading_wait 4000']],
    ['No model loaded. Download and activate a model first.', ['notice no_model']],
    ['Failed to start capture: busy', ['error friendly(Failed to start capture: busy) 6000', 'os dialogs.error.recording_error: friendly(Failed to start capture: busy)']],
  ];
  for (const [error, wanted] of recordingErrors) {
    it(`recording error "${error}"`, async () => {
      const h = harness();
      h.bus.emit('bv:recording_error', { error });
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
