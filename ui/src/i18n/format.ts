import { currentLocale, t } from './runtime';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const UNITS: ReadonlyArray<[Intl.RelativeTimeFormatUnit, number]> = [
  ['year', 365 * DAY],
  ['month', 30 * DAY],
  ['week', 7 * DAY],
  ['day', DAY],
  ['hour', HOUR],
  ['minute', MINUTE],
];

const relativeFormats = new Map<string, Intl.RelativeTimeFormat>();

function relativeFormat(locale: string): Intl.RelativeTimeFormat {
  let format = relativeFormats.get(locale);
  if (!format) {
    format = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
    relativeFormats.set(locale, format);
  }
  return format;
}

export function relativeTime(timeMs: number, nowMs: number = Date.now()): string {
  const diff = timeMs - nowMs;
  for (const [unit, length] of UNITS) {
    if (length <= Math.abs(diff)) return relativeFormat(currentLocale()).format(Math.round(diff / length), unit);
  }
  return t('time.justNow');
}

// Making a formatter costs far more than using one, and a list of 500 notes asks for a date on every row, so each
// kind keeps one formatter per locale, as the relative times do.
function cachedFormat(options: Intl.DateTimeFormatOptions): (timeMs: number) => string {
  const formats = new Map<string, Intl.DateTimeFormat>();
  return (timeMs) => {
    const locale = currentLocale();
    let format = formats.get(locale);
    if (!format) {
      format = new Intl.DateTimeFormat(locale, options);
      formats.set(locale, format);
    }
    return format.format(timeMs);
  };
}

export const dateTime = cachedFormat({ dateStyle: 'full', timeStyle: 'short' });

export const timeOfDay = cachedFormat({ hour: '2-digit', minute: '2-digit' });

const numberFormats = new Map<string, Intl.NumberFormat>();

// A count as the current language writes numbers.
export function numberText(value: number): string {
  const locale = currentLocale();
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat(locale);
    numberFormats.set(locale, format);
  }
  return format.format(value);
}
