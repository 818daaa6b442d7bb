import { describe, expect, it } from 'vitest';
import type { PortEntry } from '../lib/bridge';
import { dangerAction, filterRows, ownerForm, rowKey } from './rows';

// A row as an ordinary user's scan gives it: a socket without its process may be another user's.
function row(port: number, owner: Partial<PortEntry> = {}): PortEntry {
  return {
    port, addrs: ['0.0.0.0'], pid: null, process: null, cmdline: null, user: null, container: null,
    ownerHidden: owner.pid === undefined, ...owner,
  };
}

const web = { id: '0123456789ab', name: 'shop-db', image: 'Postgres:16', privatePort: 5432 };
const ROWS: PortEntry[] = [
  row(22, { user: 'root', ownerHidden: false }),
  row(80, { pid: 4100, process: 'nginx', cmdline: 'nginx -g daemon off;', user: 'www-data' }),
  row(631, { user: 'root' }),
  row(631, { user: 'lp' }),
  row(3000, { pid: 8042, process: 'node', cmdline: 'node server.js', user: 'ann' }),
  row(5432, { pid: 903, process: 'postgres', cmdline: '/usr/lib/postgresql/16/bin/postgres', user: 'postgres' }),
  row(5433, { pid: 77, process: 'docker-proxy', user: 'root', container: web }),
  row(8000, { pid: 12, process: 'python3', cmdline: 'python3 -m http.server', user: 'ann' }),
  row(8080, { pid: 15, process: 'java', cmdline: 'java -jar PostgresAdmin.jar', user: 'ann' }),
  row(9000),
];

const ports = (rows: readonly PortEntry[]) => rows.map(rowKey);

describe('filterRows', () => {
  it.each<[string, string[]]>([
    ['', ports(ROWS)],
    ['   ', ports(ROWS)],
    ['80', ['80:4100', '3000:8042', '8000:12', '8080:15']],
    [' 63 ', ['631:root', '631:lp']],
    ['1', ['8000:12', '8080:15']],
    ['postgres', ['5432:903', '5433:77', '8080:15']],
    ['POSTGRES', ['5432:903', '5433:77', '8080:15']],
    ['shop', ['5433:77']],
    ['root', ['22:root', '631:root', '5433:77']],
    ['server.js', ['3000:8042']],
    ['80a', []],
    ['-1', []],
  ])('%j keeps %j', (query, expected) => {
    expect(ports(filterRows(ROWS, query))).toEqual(expected);
  });
});

describe('rows', () => {
  it('key, owner form and danger action follow the owner', () => {
    const seen = ROWS.map((r) => [rowKey(r), ownerForm(r), dangerAction(r)]);
    expect(seen).toEqual([
      ['22:root', 'unknown', null],
      ['80:4100', 'process', 'kill'],
      ['631:root', 'hidden', null],
      ['631:lp', 'hidden', null],
      ['3000:8042', 'process', 'kill'],
      ['5432:903', 'process', 'kill'],
      ['5433:77', 'container', 'stop'],
      ['8000:12', 'process', 'kill'],
      ['8080:15', 'process', 'kill'],
      ['9000:', 'hidden', null],
    ]);
  });
});
