// Runs the browser tests, or ends with ctest's skip code (77) and the reason
// when this machine cannot run them.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const skip = (why) => {
  console.log(`browser tests skipped: ${why}`);
  process.exit(77);
};

if (!existsSync(`${here}/node_modules/playwright-core`)) skip('playwright-core is not installed (scripts/install-deps runs npm ci)');
const { launch, CHROMIUM } = await import('./harness.mjs');
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} not found`);
try {
  const b = await launch();
  await b.close();
} catch (e) {
  skip(`chromium cannot start: ${String(e.message).split('\n')[0]}`);
}
const files = process.argv.slice(2);
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit', cwd: here, env: process.env });
process.exit(r.status ?? 1);
