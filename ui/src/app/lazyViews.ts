// Views whose code loads only when a window shows them, by view name.
export const lazyViews = {
  settings: () => import('../settings/SettingsWindow.svelte'),
  onboarding: () => import('../onboarding/OnboardingWizard.svelte'),
  about: () => import('../windows/about/AboutWindow.svelte'),
  licenses: () => import('../windows/about/LicensesWindow.svelte'),
} as const;

export type LazyView = keyof typeof lazyViews;
