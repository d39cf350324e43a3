// Every Chinese text of the till page and its script has a Portuguese and an English entry, so a
// till working in pt or en shows no Chinese (the page is translated by the server, the script
// looks its texts up in the dictionary the page embeds).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { RESOURCES } from './lib/harness.mjs';

const CJK = /[\u4e00-\u9fff]/;

function dictionary(lang) {
  const dir = path.join(RESOURCES, 'i18n', lang);
  const merged = {};
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json'));
  // core.json first, then the others in name order; the first entry of a text wins.
  files.sort((a, b) => (a === 'core.json' ? -1 : b === 'core.json' ? 1 : a < b ? -1 : a > b ? 1 : 0));
  for (const file of files) {
    const entries = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
    for (const [key, value] of Object.entries(entries)) if (!(key in merged)) merged[key] = value;
  }
  return merged;
}

// The page translator's substitution: longest keys first, every occurrence.
function translateText(text, dict) {
  const keys = Object.keys(dict).filter((k) => [...k].length >= 2).sort((a, b) => [...b].length - [...a].length);
  for (const key of keys) if (text.includes(key)) text = text.split(key).join(dict[key]);
  return text;
}

function templateTexts() {
  let html = fs.readFileSync(path.join(RESOURCES, 'templates', 'pos.html'), 'utf8');
  html = html.replace(/<script[\s\S]*?<\/script>/g, '').replace(/<template[\s\S]*?<\/template>/g, '');
  html = html.replace(/\{\{[^}]*\}\}/g, '');
  const texts = new Set();
  for (const m of html.matchAll(/>([^<]+)</g)) if (CJK.test(m[1])) texts.add(m[1].trim());
  for (const m of html.matchAll(/(?:placeholder|title)\s*=\s*"([^"\n]*)"/g)) if (CJK.test(m[1])) texts.add(m[1]);
  return [...texts];
}

// The till's modules and the shared modules they import.
function tillScripts() {
  const js = path.join(RESOURCES, 'static', 'js');
  const files = fs.readdirSync(path.join(js, 'pos')).filter((f) => f.endsWith('.js')).map((f) => path.join(js, 'pos', f));
  return [...files, path.join(js, 'app.js'), path.join(js, 'numbers.js')];
}

function scriptTexts() {
  const js = tillScripts().map((file) => fs.readFileSync(file, 'utf8')).join('\n')
    .split('\n').filter((line) => !line.trim().startsWith('//')).join('\n');
  const texts = new Set();
  for (const m of js.matchAll(/'((?:[^'\\\n]|\\.)*)'/g)) if (CJK.test(m[1])) texts.add(m[1]);
  return [...texts];
}

describe('till page translations', () => {
  for (const lang of ['pt', 'en']) {
    const dict = dictionary(lang);

    it(`translates every Chinese text of the template into ${lang}`, () => {
      const left = templateTexts().filter((text) => CJK.test(translateText(text, dict)));
      assert.deepEqual(left, []);
    });

    it(`has an exact ${lang} entry for every Chinese text of the script`, () => {
      const texts = scriptTexts();
      assert.ok(texts.length > 50, 'the script texts were found');
      assert.deepEqual(texts.filter((text) => typeof dict[text] !== 'string' || CJK.test(dict[text])), []);
    });
  }
});
