import { namesMac } from './accelerator';

// Texts that differ by the desktop the page runs on.
export function platformOf(userAgent: string = navigator.userAgent): 'win' | 'mac' | 'linux' {
  if (/Windows/.test(userAgent)) return 'win';
  if (namesMac(userAgent)) return 'mac';
  return 'linux';
}
