// Addresses the About page links to.

export const PROJECT_PAGE_URL = 'https://brimvale.app';
export const DONATE_URL = 'https://brimvale.app/thanks';
