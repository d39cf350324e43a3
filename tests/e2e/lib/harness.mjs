// Shared pieces of the browser tests and the till benchmark: a temporary program folder with a
// demo shop, accounts written straight into its database, the release server on a free port and
// Debian's Chromium. Everything started here is stopped again, also when a test fails.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const BUILD = path.resolve(REPO, process.env.LOJIX_BUILD_DIR || 'build');
export const RESOURCES = path.join(REPO, 'resources');

const children = new Set();
function stopAll() {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
  children.clear();
}
process.on('exit', stopAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => { stopAll(); process.exit(130); });
}

function baseEnv(home) {
  return { ...process.env, LOJIX_HOME: home, LOJIX_RESOURCES: RESOURCES, TZ: 'Atlantic/Cape_Verde' };
}

export function sql(db, statement) {
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// Text for an SQL literal; only the tests' own constants pass through here.
export function quote(text) {
  return "'" + String(text).replace(/'/g, "''") + "'";
}

// The pbkdf2 form the password helper verifies: pbkdf2:sha256:<iterations>$<salt>$<hex>.
export function pbkdf2Hash(password, iterations = 60000) {
  const salt = crypto.randomBytes(8).toString('hex');
  const hex = crypto.pbkdf2Sync(password, salt, iterations, 32, 'sha256').toString('hex');
  return `pbkdf2:sha256:${iterations}$${salt}$${hex}`;
}

// A port for a server this harness starts. It is taken below the kernel's ephemeral range
// (32768 and up): a port of that range, found free and let go, can be taken by any outgoing
// connection of the processes beside this one before the server binds it.
function tryPort(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.unref();
    server.once('error', () => resolve(false));
    server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await tryPort(port)) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

// A fresh program folder holding an installed retail demo shop.
export function makeShop(business = 'retail') {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lojix-e2e-'));
  execFileSync(path.join(BUILD, 'lojix-initdb'), [business], { env: baseEnv(home), stdio: 'pipe' });
  const db = path.join(home, 'data', 'demo.db');
  if (!fs.existsSync(db)) throw new Error('lojix-initdb did not create ' + db);
  return { home, db };
}

export function addUser(db, { username, password, role = 'cashier', permissions = '', lang = '' }) {
  sql(db, `INSERT INTO users (username, password_hash, full_name, role, pin, active, lang, permissions)
           VALUES (${quote(username)}, ${quote(pbkdf2Hash(password))}, ${quote(username)}, ${quote(role)}, '', 1,
                   ${quote(lang)}, ${quote(permissions)})`);
  return sql(db, `SELECT id FROM users WHERE username = ${quote(username)}`)[0].id;
}

async function waitUntilServing(base, child, log) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error('lojix-server exited early:\n' + log());
    try {
      const res = await fetch(base + '/login', { redirect: 'manual' });
      if (res.status > 0) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('lojix-server did not answer within 20 s:\n' + log());
}

export async function startServer(home) {
  const port = await freePort();
  let output = '';
  const child = spawn(path.join(BUILD, 'lojix-server'), [], {
    env: { ...baseEnv(home), PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.add(child);
  if (process.env.LOJIX_E2E_PIDS) fs.appendFileSync(process.env.LOJIX_E2E_PIDS, child.pid + '\n');
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const base = `http://127.0.0.1:${port}`;
  await waitUntilServing(base, child, () => output);
  return {
    base,
    log: () => output,
    async stop() {
      children.delete(child);
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await gone;
      clearTimeout(timer);
    },
  };
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

export async function launchBrowser() {
  const args = [];
  // Chromium's sandbox refuses to start as root.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath(), args, headless: true });
}

export async function signIn(page, base, username, password) {
  await page.goto(base + '/login');
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await Promise.all([
    page.waitForURL((url) => !url.pathname.startsWith('/login'), { timeout: 10000 }),
    page.press('input[name="password"]', 'Enter'),
  ]);
}

export function removeShop(home) {
  fs.rmSync(home, { recursive: true, force: true });
}
