import { describe, expect, it } from 'vitest';
import { createOnboardingStore } from './onboardingStore.svelte';
import { ONBOARDING_MODELS, serviceOfModel, STEP } from './wizardData';
import {
  defaultMicrophone,
  enterActsAsNext,
  initialModel,
  modelAdvice,
  nextStep,
  previousStep,
  probeResults,
  skippedSteps,
  stepper,
  systemVerdict,
  type ProbeResults,
} from './wizardLogic';

const device = (index: number, name: string, is_default = false) => ({ index, name, is_default, is_input: true, is_output: false });

describe('model choice', () => {
  it('starts with the model that fits the GPU and the language', () => {
    const cases: [boolean, number, boolean, string][] = [
      [true, 8192, false, 'large-v3'],
      [true, 3000, true, 'gigaam-v3-e2e-ctc'],
      [true, 4096, true, 'large-v3'],
      [true, 1500, false, 'small'],
      [false, 0, false, 'base'],
      [false, 0, true, 'gigaam-v3-int8'],
    ];
    for (const [gpu, vram, russian, model] of cases) expect(initialModel(gpu, vram, russian), `${gpu} ${vram} ${russian}`).toBe(model);
  });

  it('advises by VRAM with each threshold inclusive', () => {
    const cases: [string, number, string][] = [
      ['gigaam', 2000, 'gigaam-v3-e2e-ctc'],
      ['gigaam', 1999, 'gigaam-v3-int8'],
      ['parakeet', 4000, 'parakeet-large'],
      ['parakeet', 3999, 'parakeet-large-int8'],
      ['whisper', 4000, 'large-v3'],
      ['whisper', 2000, 'large-v3-turbo'],
      ['whisper', 1000, 'small'],
      ['whisper', 500, 'base'],
      ['whisper', 499, 'tiny'],
    ];
    for (const [engine, vram, model] of cases) expect(modelAdvice(engine, vram), `${engine} ${vram}`).toBe(model);
  });

  it('lists the eight models in order and knows their services', () => {
    expect(ONBOARDING_MODELS.map((m) => m.id)).toEqual(['large-v3-turbo', 'gigaam-v3-int8', 'gigaam-v3-e2e-ctc', 'large-v3', 'medium', 'small', 'base', 'tiny']);
    expect([serviceOfModel('gigaam-v3-int8'), serviceOfModel('tiny'), serviceOfModel('someone-elses')]).toEqual(['gigaam', 'whisper-cpp', 'whisper-cpp']);
    for (const m of ONBOARDING_MODELS) expect(`${m.description.en} ${m.description.ru}`).not.toMatch(/Sber|Сбер/);
  });
});

describe('microphone choice', () => {
  const real = device(0, 'USB Mic');
  const virtualDefault = device(1, 'Loopback Monitor', true);
  const realDefault = device(2, 'Built-in Mic', true);
  const otherVirtual = device(3, 'Virtual Cable');

  it('prefers real devices, the default among them, and follows the probes', () => {
    const all: ProbeResults = {};
    const cases: [string, ReturnType<typeof device>[], ProbeResults | undefined, string | null][] = [
      ['none', [], undefined, null],
      ['one', [virtualDefault], undefined, 'Loopback Monitor'],
      ['virtual default beside a real one', [virtualDefault, real], undefined, 'USB Mic'],
      ['real default wins', [real, realDefault], undefined, 'Built-in Mic'],
      ['all virtual: the default', [otherVirtual, virtualDefault], undefined, 'Loopback Monitor'],
      ['all virtual, no default: the first', [otherVirtual, device(4, 'Stereo Mix')], undefined, 'Virtual Cable'],
      ['signal first', [realDefault, real], { 0: { working: true, hasSignal: true }, 2: { working: true, hasSignal: false } }, 'USB Mic'],
      ['then working', [realDefault, real], { 0: { working: true, hasSignal: false }, 2: { working: false, hasSignal: false } }, 'USB Mic'],
      ['then all', [real, realDefault], { 0: { working: false, hasSignal: false } }, 'Built-in Mic'],
      ['empty probes: all', [real, realDefault], all, 'Built-in Mic'],
    ];
    for (const [name, devices, probes, wanted] of cases) expect(defaultMicrophone(devices, probes)?.name ?? null, name).toBe(wanted);
  });

  it('reads the probe from devices, then alternative devices for new indexes', () => {
    const answer = {
      devices: [{ index: 0, working: true, has_signal: true }, { index: 1, working: false, has_signal: 'yes' }],
      alternative_devices: [{ index: 1, working: true, has_signal: true }, { index: 2, working: true }],
    };
    expect(probeResults(answer)).toEqual({
      0: { working: true, hasSignal: true },
      1: { working: false, hasSignal: false },
      2: { working: true, hasSignal: false },
    });
    expect(probeResults(null)).toEqual({});
  });
});

describe('system verdict', () => {
  it('finds issues, then warnings', () => {
    const good = { mic_available: true, disk_free_gb: 120, ram_total_mb: 16384, gpu_available: true };
    const cases: [string, Partial<typeof good>, string][] = [
      ['no microphone', { mic_available: false }, 'issue'],
      ['0.9 GB free', { disk_free_gb: 0.9 }, 'issue'],
      ['3.9 GB free', { disk_free_gb: 3.9 }, 'warning'],
      ['8000 MB RAM', { ram_total_mb: 8000 }, 'warning'],
      ['no GPU', { gpu_available: false }, 'warning'],
      ['1 GB free is no issue', { disk_free_gb: 1 }, 'warning'],
      ['all fine', {}, 'ready'],
    ];
    for (const [name, change, verdict] of cases) expect(systemVerdict({ ...good, ...change }), name).toBe(verdict);
  });
});

describe('steps', () => {
  it('walks each flow past its skipped steps and counts the shown ones', () => {
    const oneDevice = skippedSteps('full', 1);
    expect(stepper(STEP.welcome, oneDevice)).toEqual({ current: 1, total: 5 });
    expect(nextStep(STEP.model, oneDevice)).toBe(STEP.hotkey);
    expect(stepper(STEP.hotkey, oneDevice)).toEqual({ current: 3, total: 5 });
    expect(previousStep(STEP.hotkey, oneDevice)).toBe(STEP.model);

    const twoDevices = skippedSteps('full', 2);
    expect(stepper(STEP.microphone, twoDevices)).toEqual({ current: 3, total: 6 });
    expect(nextStep(STEP.model, twoDevices)).toBe(STEP.microphone);
    expect(skippedSteps('full', 0).size).toBe(0);

    const model = skippedSteps('model', 2);
    expect(stepper(STEP.model, model)).toEqual({ current: 1, total: 3 });
    expect(nextStep(STEP.model, model)).toBe(STEP.tryit);
    expect(nextStep(STEP.tryit, model)).toBe(STEP.done);
    expect(nextStep(STEP.done, model)).toBe(STEP.done);
    expect(previousStep(STEP.model, model)).toBe(STEP.model);
  });

  it('lets Enter act as Next only without modifiers, controls, the skip question or a late step', () => {
    const body = { tagName: 'BODY' };
    const cases: [string, Parameters<typeof enterActsAsNext>, boolean][] = [
      ['plain Enter on the body', [{ key: 'Enter' }, 0, false, body], true],
      ['nothing focused', [{ key: 'Enter' }, 3, false, null], true],
      ['another key', [{ key: 'a' }, 0, false, body], false],
      ['Ctrl held', [{ key: 'Enter', ctrlKey: true }, 0, false, body], false],
      ['Shift held', [{ key: 'Enter', shiftKey: true }, 0, false, body], false],
      ['a button focused', [{ key: 'Enter' }, 0, false, { tagName: 'BUTTON' }], false],
      ['an input focused', [{ key: 'Enter' }, 1, false, { tagName: 'input' }], false],
      ['an editable element', [{ key: 'Enter' }, 1, false, { tagName: 'DIV', isContentEditable: true }], false],
      ['the skip question open', [{ key: 'Enter' }, 1, true, body], false],
      ['the Try it step', [{ key: 'Enter' }, 4, false, body], false],
    ];
    for (const [name, args, wanted] of cases) expect(enterActsAsNext(...args), name).toBe(wanted);
  });
});

describe('system check', () => {
  type Answer = unknown | Error;
  function checkWith(answers: Record<string, Answer>, settings: Record<string, unknown> = {}) {
    const sent: string[] = [];
    const store = createOnboardingStore({
      engineCommand: async (name, _params, options) => {
        sent.push(options?.timeout ? `${name} (${options.timeout} ms)` : name);
        const answer = answers[name];
        if (answer instanceof Error) throw answer;
        return answer ?? null;
      },
      settings: () => settings,
      log: { info: () => {}, warn: () => {} },
    });
    return { store, sent };
  }
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('reads the machine, lets a failing request fail alone and picks the microphone again after the probe', async () => {
    const { store, sent } = checkWith(
      {
        get_system_info: { platform: 'linux', platform_version: 'Simulated Linux 1.0', ram_total_mb: 16384, gpu_available: false, disk_free_gb: 100 },
        get_audio_devices: { devices: [device(0, 'Built-in', true), device(1, 'USB Mic'), { ...device(2, 'Speakers'), is_input: false }] },
        get_models: new Error('engine busy'),
        test_all_microphones: { devices: [{ index: 0, working: true, has_signal: false }, { index: 1, working: true, has_signal: true }] },
      },
      { language: 'ru' },
    );
    expect(store.checking).toBe(true);
    await store.runSystemCheck();
    expect(sent).toEqual(['get_system_info', 'get_audio_devices', 'get_models', 'test_all_microphones (15000 ms)']);
    expect(store.checking).toBe(false);
    expect(store.installedModels).toEqual([]);
    expect(store.inputDevices.map((d) => d.name)).toEqual(['Built-in', 'USB Mic']);
    expect(store.selectedModel).toBe('gigaam-v3-int8');
    expect(store.selectedService).toBe('gigaam');
    await flush();
    expect(store.selectedDeviceIndex).toBe(1);
    expect(store.systemInfo).toMatchObject({ os_version: 'Simulated Linux 1.0', mic_available: true, mic_name: 'USB Mic', has_model: false, gpu_available: false });
  });

  it('keeps an installed model named by the settings, and any choice made before', async () => {
    const answers = { get_models: { models: [{ id: 'tiny', is_installed: true }, { id: 'base', is_installed: false }] }, get_system_info: { gpu_available: true, vram_total_mb: 8192 } };
    const { store } = checkWith(answers, { model_size: 'tiny', service: 'gigaam' });
    await store.runSystemCheck();
    expect([store.selectedModel, store.selectedService]).toEqual(['tiny', 'whisper-cpp']);
    const custom = checkWith(answers, { model_size: 'base' });
    await custom.store.runSystemCheck();
    expect(custom.store.selectedModel).toBe('large-v3');
    custom.store.chooseModel('small');
    await custom.store.runSystemCheck();
    expect(custom.store.selectedModel).toBe('small');
  });

  it('chooses the starting model again on a language change until the user picks one', async () => {
    const { store } = checkWith({ get_system_info: { gpu_available: false } }, { language: 'ru' });
    // A switch while the check still runs counts once it answers.
    store.languageChanged('en');
    expect(store.selectedModel).toBe('large-v3-turbo');
    await store.runSystemCheck();
    const steps: [string, () => void, string, string][] = [
      ['English, switched before the check answered', () => {}, 'base', 'whisper-cpp'],
      ['back to Russian without a GPU', () => store.languageChanged('ru'), 'gigaam-v3-int8', 'gigaam'],
      ['switched to English', () => store.languageChanged('en'), 'base', 'whisper-cpp'],
      ['back to Russian', () => store.languageChanged('ru'), 'gigaam-v3-int8', 'gigaam'],
      ['the user picks a model', () => store.chooseModel('small'), 'small', 'whisper-cpp'],
      ['a later switch keeps it', () => store.languageChanged('en'), 'small', 'whisper-cpp'],
    ];
    for (const [name, act, model, service] of steps) {
      act();
      expect([store.selectedModel, store.selectedService], name).toEqual([model, service]);
    }
  });

  it('answers an unknown machine when everything fails', async () => {
    const { store } = checkWith({ get_system_info: new Error('x'), get_audio_devices: new Error('x'), get_models: new Error('x') });
    await store.runSystemCheck();
    expect(store.systemInfo).toMatchObject({ os_version: 'Unknown', mic_available: false, disk_free_gb: 0, gpu_available: false });
    expect(store.checking).toBe(false);
  });
});
