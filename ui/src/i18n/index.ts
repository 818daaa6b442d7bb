export { dateTime, numberText, relativeTime, timeOfDay } from './format';
export { LANGUAGES, localeOf } from './languages';
export type { Language } from './languages';
export {
  applyLanguage, currentLanguage, currentLocale, releaseNotesOf, setLanguage, startLanguage, t, useI18n,
} from './runtime';
export type { Params } from './runtime';
export { builtInReleaseNotes } from './catalogs';
