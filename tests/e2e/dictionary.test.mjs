// One definition per text per language: a text defined in two dictionary files (or twice in one)
// would have one translation silently win over the other.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { RESOURCES } from './lib/harness.mjs';

// The member names of a flat JSON object, in order, duplicates kept (JSON.parse keeps one).
function memberNames(text) {
  const names = [];
  let i = 0;
  let expectName = true;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      const literal = text.slice(i, j + 1);
      if (expectName) names.push(JSON.parse(literal));
      expectName = false;
      i = j + 1;
      continue;
    }
    if (c === '{' || c === ',') expectName = true;
    i++;
  }
  return names;
}

describe('dictionaries', () => {
  it('finds the member names of a file, duplicates included', () => {
    assert.deepEqual(memberNames('{"a": "x, \\"y\\"", "b": "{", "a": "z"}'), ['a', 'b', 'a']);
  });

  for (const lang of fs.readdirSync(path.join(RESOURCES, 'i18n'))) {
    const dir = path.join(RESOURCES, 'i18n', lang);
    if (!fs.statSync(dir).isDirectory()) continue;
    it(`defines every text once in ${lang}`, () => {
      const where = new Map();
      const twice = [];
      for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
        const text = fs.readFileSync(path.join(dir, file), 'utf8');
        JSON.parse(text);
        for (const name of memberNames(text)) {
          if (where.has(name)) twice.push(`${name} (${where.get(name)}, ${file})`);
          else where.set(name, file);
        }
      }
      assert.ok(where.size > 100, 'the dictionary was read');
      assert.deepEqual(twice, []);
    });
  }
});
