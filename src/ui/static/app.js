// The console's entry module: every module registers its pages, tabs and
// dialogs as it loads, then the router boots.
import './app/core.js';
import './app/api.js';
import './app/login.js';
import './app/theme.js';
import './app/modals.js';
import './app/refresh.js';
import './app/shell.js';
import './app/bits.js';
import './app/account.js';
import './app/settings.js';
import './app/access.js';
import './app/activity.js';
import './app/home.js';
import './app/servers.js';
import './app/dialogs.js';
import './app/check.js';
import './app/requests.js';
import './app/address.js';
import './app/stats.js';
import './app/rules.js';
import './app/rules-view.js';
import './app/lists.js';
import './app/editor.js';
import './app/reports.js';
import { start } from './app/router.js';

start();
