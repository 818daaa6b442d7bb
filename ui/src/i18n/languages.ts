export interface Language {
  code: string;
  name: string;
  locale: string;
}

// The UI languages in the order the language lists show them.
export const LANGUAGES: readonly Language[] = [
  { code: 'en', name: 'English', locale: 'en-US' },
  { code: 'vi', name: 'Tiếng Việt', locale: 'vi-VN' },
  { code: 'zh', name: '简体中文', locale: 'zh-CN' },
  { code: 'ja', name: '日本語', locale: 'ja-JP' },
  { code: 'hi', name: 'हिन्दी', locale: 'hi-IN' },
  { code: 'es', name: 'Español', locale: 'es-ES' },
  { code: 'fr', name: 'Français', locale: 'fr-FR' },
  { code: 'ar', name: 'العربية', locale: 'ar' },
  { code: 'bn', name: 'বাংলা', locale: 'bn-BD' },
  { code: 'ru', name: 'Русский', locale: 'ru-RU' },
  { code: 'pt', name: 'Português', locale: 'pt-BR' },
  { code: 'id', name: 'Bahasa Indonesia', locale: 'id-ID' },
];

export function localeOf(code: string): string {
  return LANGUAGES.find((l) => l.code === code)?.locale ?? 'en-US';
}

// The languages written right to left.
export function isRightToLeft(code: string): boolean {
  return code === 'ar';
}
