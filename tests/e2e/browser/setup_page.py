#!/usr/bin/python3
"""The setup page in headless Chromium, one browser session per group of related cases.

Started by tests/e2e/setup_page_test.cpp inside its private network namespace, with the test
build of ferrovane serving the page on port 2526 and the fake Microsoft on 127.0.0.1:18443.
The fake is steered through POST /control/... on its own port (answered by the C++ side).

    setup_page.py GROUP      GROUP: start-up, device-code, actions, keyboard, app-registration, send-as or unattended

Environment: FERROVANE_DATA (the service's data folder), FERROVANE_AXE (axe.min.js),
FERROVANE_APP_SCRIPT (the app registration script the page shows),
FERROVANE_SCREENSHOTS (where the screenshots go; none are made when unset).
Exits 0 when every check of the group passed; otherwise prints what failed.
"""
import base64
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

PAGE = 'http://localhost:2526/'
FAKE = 'http://127.0.0.1:18443'
MAILBOX = 'scanner@contoso.example'
CSP = "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'"
UNREACHABLE = "Can't reach the Ferrovane service. It may still be starting; this page will retry."
# Every address the page may ask its own server for (the route table), and the fake's sign-in page.
OWN_PATHS = {'/', '/api/status', '/api/login', '/api/login/device', '/api/signout', '/api/test', '/api/port',
             '/api/large', '/api/tls', '/api/alerts', '/api/alerts/test', '/api/failed/retry', '/log',
             '/auth/callback', '/api/app', '/api/sendas', '/api/mode', '/api/certificate', '/api/certificate.cer'}
SIGN_IN_PAGE = FAKE + '/organizations/oauth2/v2.0/authorize'
# The browser asks for this by itself; the policy leaves the page no way to name an icon of its own.
FAVICON = 'http://localhost:2526/favicon.ico'

DATA = os.environ['FERROVANE_DATA']
AXE = os.environ.get('FERROVANE_AXE', '')
SHOTS = os.environ.get('FERROVANE_SCREENSHOTS', '')
APP_SCRIPT = os.environ.get('FERROVANE_APP_SCRIPT', '')
# The organization's own registration, as the C++ side registered it with the fake.
OWN_APP = '0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0'
OWN_TENANT = 'contoso.onmicrosoft.com'
# The office's shared mailbox, on which the C++ side gave the signed-in user Send as.
SHARED = 'reception@contoso.example'
UNATTENDED_MAILBOX = 'scans@contoso.onmicrosoft.com'


def step(text):
    print('--', text, flush=True)


def config():
    """The saved settings; {} before the first save."""
    try:
        with open(os.path.join(DATA, 'config.json'), encoding='utf-8') as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def log_text():
    try:
        with open(os.path.join(DATA, 'log.txt'), encoding='utf-8') as f:
            return f.read()
    except FileNotFoundError:
        return ''


def control(what, body=''):
    """Changes how the fake Microsoft behaves from now on."""
    req = urllib.request.Request(FAKE + '/control/' + what, data=body.encode(), method='POST')
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200, what


def api(path, body):
    """A POST action sent the way the page sends it, for states the page offers no button for."""
    req = urllib.request.Request(PAGE.rstrip('/') + path, data=json.dumps(body).encode(), method='POST',
                                 headers={'X-Ferrovane': '1', 'Content-Type': 'application/json'})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def ip(*args):
    subprocess.run(['/usr/sbin/ip', *args], check=True, capture_output=True)


def until(what, condition, timeout=25):
    """Waits for a condition, checking every 100 ms; fails with `what` when the time is up."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = condition()
            if value:
                return value
        except (NoSuchElementException, StaleElementReferenceException):
            pass
        except WebDriverException as e:
            # While the page navigates, Chromium can report an element found on the old
            # document this way rather than as stale; anything else is a real error.
            if 'does not belong to the document' not in str(e):
                raise
        if time.monotonic() > end:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.1)


class Browser:
    """One headless Chromium with the page open, and what it logged and asked for."""

    def __init__(self):
        opts = Options()
        opts.binary_location = '/usr/bin/chromium'
        for arg in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--window-size=1100,900',
                    '--lang=en-US', '--no-first-run', '--disable-extensions', '--hide-scrollbars'):
            opts.add_argument(arg)
        opts.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        self.d = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=opts)
        self.d.set_script_timeout(60)
        self.d.execute_cdp_cmd('Network.enable', {})
        self.urls = {}          # request id -> URL
        self.failed_reads = 0   # status reads that failed
        self.good_reads = 0     # status reads answered
        self.asked = []         # every URL the page asked for
        self.console = []       # the browser's log

    def close(self):
        self.d.quit()

    # --- what the browser did ---------------------------------------------------------

    def drain(self):
        """Moves the browser's new network events and log lines into this object."""
        for entry in self.d.get_log('performance'):
            msg = json.loads(entry['message'])['message']
            method, params = msg.get('method'), msg.get('params', {})
            if method == 'Network.requestWillBeSent':
                url = params['request']['url']
                self.urls[params['requestId']] = url
                self.asked.append(url)
            elif method in ('Network.loadingFailed', 'Network.responseReceived'):
                if urllib.parse.urlsplit(self.urls.get(params['requestId'], '')).path == '/api/status':
                    if method == 'Network.loadingFailed':
                        self.failed_reads += 1
                    else:
                        self.good_reads += 1
        self.console += self.d.get_log('browser')

    def check_logs(self):
        """No script error, no Content-Security-Policy report, no request outside the route table."""
        self.drain()
        for line in self.console:
            text = line.get('message', '')
            if text.startswith(FAVICON + ' '):
                continue
            assert line.get('source') not in ('javascript', 'security'), 'browser log: ' + text
            assert 'Content Security Policy' not in text and 'Uncaught' not in text, 'browser log: ' + text
        for url in self.asked:
            parts = urllib.parse.urlsplit(url)
            # The fake's sign-in page, at "organizations" or at the tenant of an own app registration.
            if re.match(re.escape(FAKE) + r'/[^/?]+/oauth2/v2\.0/authorize\?', url) or url == FAVICON:
                continue
            assert parts.netloc in ('localhost:2526', '127.0.0.1:2526') and parts.path in OWN_PATHS, \
                'the page asked for ' + url

    def wait_reads(self, n):
        """Waits until the page has read the status n more times."""
        self.drain()
        target = self.good_reads + n
        until('%d status reads' % n, lambda: self.drain() or self.good_reads >= target, timeout=4 * n + 10)

    # --- the page -----------------------------------------------------------------------

    def open(self):
        self.d.get(PAGE)
        self.wait_ready()

    def wait_ready(self):
        # The cover fades out before it stops taking clicks: a click meanwhile would land on it.
        until('the page to load its status',
              lambda: self.d.execute_script('return getComputedStyle(arguments[0]).visibility',
                                            self.by_id('cover')) == 'hidden' and self.text('b-version'))

    def by_id(self, id_):
        return self.d.find_element(By.ID, id_)

    def text(self, id_):
        return self.by_id(id_).text

    def button(self, label):
        return self.d.find_element(By.XPATH, '//button[normalize-space()="%s"]' % label)

    def has_button(self, label):
        return bool(self.d.find_elements(By.XPATH, '//button[normalize-space()="%s"]' % label))

    def idle(self):
        """Waits until no action runs: the page ignores clicks meanwhile, as a person would see."""
        until('the running action to finish', lambda: self.d.execute_script('return !busy'))

    def click(self, label):
        self.idle()
        self.button(label).click()

    def toggle(self, id_):
        self.idle()
        self.by_id(id_).click()

    def wait_text(self, id_, part, timeout=25):
        until('%r in #%s' % (part, id_), lambda: part in self.text(id_), timeout)

    def table_row(self, heading):
        return self.d.find_element(By.XPATH, '//th[normalize-space()="%s"]/following-sibling::td' % heading).text

    def axe(self, state):
        """axe-core over the page: no serious or critical violation."""
        assert AXE and os.path.exists(AXE), 'axe-core is missing (%s): run scripts/deps' % AXE
        # Over the settled page: a page just loaded (after a sign-in's return) still fades its
        # cover out, and text half faded reads as too little contrast.
        self.wait_ready()
        with open(AXE, encoding='utf-8') as f:
            self.d.execute_script(f.read())
        violations = self.d.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            'axe.run(document, {resultTypes: ["violations"]}).then(r => done(r.violations), e => done([String(e)]));')
        bad = [v for v in violations if not isinstance(v, dict) or v.get('impact') in ('serious', 'critical')]
        assert not bad, 'axe (%s): %s' % (state, json.dumps(
            [(v['id'], v['help'], [n['target'] for n in v['nodes']]) if isinstance(v, dict) else v for v in bad]))
        step('axe: no serious or critical violation (%s)' % state)

    def screenshot(self, name):
        """Full-page pictures at desktop width and at phone width (390 px), which must not scroll sideways."""
        self.phone(True)
        width = self.d.execute_script('return document.documentElement.scrollWidth')
        assert width <= 390, 'at 390 px the page is %d px wide and scrolls sideways' % width
        if SHOTS:
            self.capture(os.path.join(SHOTS, name + '-phone.png'), 390)
        self.phone(False)
        if SHOTS:
            self.capture(os.path.join(SHOTS, name + '-desktop.png'), 1100)

    def phone(self, on):
        if on:
            self.d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                   {'width': 390, 'height': 844, 'deviceScaleFactor': 1, 'mobile': True})
        else:
            self.d.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

    def at_both_widths(self, what, measure, holds):
        """At phone width (390 px), then at desktop width: holds(measure()) becomes true, given the
        page its moment to lay itself out anew for the width; otherwise fails with `what`."""
        try:
            for width in ('phone', 'desktop'):
                self.phone(width == 'phone')
                seen = []
                try:
                    until(what, lambda: seen.append(measure()) or holds(seen[-1]), timeout=5)
                except AssertionError:
                    raise AssertionError('at %s width, not so: %s (%r)' % (width, what, seen[-1]))
        finally:
            self.phone(False)

    def placeholder_shown_whole(self, id_):
        """The field's placeholder fits inside it, laid out the way the field lays out text."""
        measure = lambda: self.d.execute_script('''
            const el = arguments[0], cs = getComputedStyle(el);
            const gap = (a, b) => parseFloat(cs[a]) + parseFloat(cs[b]);
            const width = el.clientWidth - gap('paddingLeft', 'paddingRight');
            const height = el.clientHeight - gap('paddingTop', 'paddingBottom');
            const m = document.createElement('div');
            m.textContent = el.placeholder;
            Object.assign(m.style, {position: 'absolute', visibility: 'hidden', boxSizing: 'content-box',
              padding: 0, width: width + 'px', font: cs.font, letterSpacing: cs.letterSpacing,
              whiteSpace: el.tagName === 'TEXTAREA' ? 'pre-wrap' : 'pre', overflowWrap: cs.overflowWrap,
              wordBreak: cs.wordBreak});
            document.body.appendChild(m);
            const r = {width: width, height: height, textWidth: m.scrollWidth, textHeight: m.scrollHeight};
            m.remove();
            return r;''', self.by_id(id_))
        self.at_both_widths('the placeholder of #%s is shown whole' % id_, measure,
                            lambda m: m['textWidth'] <= m['width'] and m['textHeight'] <= m['height'] + 1)

    def sign_in_first_beside_the_test(self, shown):
        """"Sign in first" beside the faded test button while signed out, gone once signed in."""
        def measure():
            notes = [e.rect for e in self.d.find_elements(By.XPATH, '//*[normalize-space(text())="Sign in first"]')
                     if e.is_displayed()]
            button = self.button('Send a test message')
            return {'notes': notes, 'button': button.rect, 'enabled': button.is_enabled()}

        def holds(m):
            if not shown:
                return m['enabled'] and not m['notes']
            if m['enabled'] or len(m['notes']) != 1:
                return False
            n, b = m['notes'][0], m['button']
            return n['x'] >= b['x'] + b['width'] and n['y'] < b['y'] + b['height'] and b['y'] < n['y'] + n['height']
        self.at_both_widths('"Sign in first" beside the faded test button' if shown else
                            'the test button on, without "Sign in first"', measure, holds)

    def full_stop_after_link(self, label):
        """The full stop after a link-button that ends a sentence stays on the line of its last word:
        as text after the button, on the same line as that word; drawn inside the button after its
        text, without a line of its own there (the button is no higher than its lines of text)."""
        measure = lambda: self.d.execute_script('''
            const btn = arguments[0], range = document.createRange();
            const walk = document.createTreeWalker(btn, NodeFilter.SHOW_TEXT);
            let last = null;
            while (walk.nextNode()) if (walk.currentNode.data.trim()) last = walk.currentNode;
            const end = last.data.trimEnd().length;
            range.setStart(last, last.data.lastIndexOf(' ', end - 1) + 1);
            range.setEnd(last, end);
            const word = range.getBoundingClientRect();
            range.selectNodeContents(btn);
            const lines = new Set([...range.getClientRects()].map(r => Math.round(r.bottom))).size;
            let stop = null;
            const next = btn.nextSibling;
            if (next && next.nodeType === Node.TEXT_NODE && next.data.startsWith('.')) {
              range.setStart(next, 0);
              range.setEnd(next, 1);
              stop = range.getBoundingClientRect().top;
            }
            const cs = getComputedStyle(btn);
            return {wordTop: word.top, stopTop: stop, drawn: getComputedStyle(btn, '::after').content,
                    lines: lines, line: parseFloat(cs.lineHeight), height: btn.clientHeight,
                    minHeight: parseFloat(cs.minHeight) || 0};''', self.button(label))

        def holds(m):
            if m['stopTop'] is not None:
                return abs(m['stopTop'] - m['wordTop']) < m['line'] / 2
            return m['drawn'].startswith('"."') and m['height'] <= max(m['minHeight'], m['lines'] * m['line']) + 1
        self.at_both_widths('the full stop after %r on the line of its last word' % label, measure, holds)

    def capture(self, path, width):
        import base64
        height = self.d.execute_script('return document.documentElement.scrollHeight')
        shot = self.d.execute_cdp_cmd('Page.captureScreenshot', {
            'format': 'png', 'captureBeyondViewport': True,
            'clip': {'x': 0, 'y': 0, 'width': width, 'height': height, 'scale': 1}})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(shot['data']))
        step('screenshot ' + path)

    # --- the keyboard -------------------------------------------------------------------

    def keys(self, *keys):
        ActionChains(self.d).send_keys(*keys).perform()

    def focused(self):
        return self.d.switch_to.active_element

    def tab_to(self, element, limit=80):
        """Presses Tab until `element` has the keyboard focus: it can be reached without a mouse."""
        for _ in range(limit):
            if self.focused() == element:
                return element
            self.keys(Keys.TAB)
        raise AssertionError('Tab never reached %s %r' % (element.tag_name, element.text or
                                                          element.get_attribute('id')))

    def reachable_by_tab(self):
        """Every control on the page gets the focus in one round of Tab presses."""
        controls = [e for e in self.d.find_elements(By.CSS_SELECTOR, 'a[href], button, input, select, [tabindex]')
                    if e.is_displayed() and e.is_enabled()]
        self.d.execute_script('document.activeElement.blur(); window.scrollTo(0, 0)')
        reached = []
        for _ in range(len(controls) + 10):
            self.keys(Keys.TAB)
            reached.append(self.focused())
        missing = [c.text or c.get_attribute('id') or c.get_attribute('href') for c in controls if c not in reached]
        assert not missing, 'not reachable with Tab: %s' % missing


# --- the groups -------------------------------------------------------------------------

def start_up(b):
    """The cover, the copier addresses, the look while signed out, a refused and a good sign-in."""
    step('the page before any status read: the cover until the fourth failed read')
    b.d.execute_cdp_cmd('Network.setBlockedURLs', {'urls': ['*/api/status']})
    b.d.get(PAGE)
    assert b.text('coverText') == 'Starting up…'
    assert 'gone' not in b.by_id('cover').get_attribute('class')
    until('three failed status reads', lambda: b.drain() or b.failed_reads >= 3)
    assert b.text('coverText') == 'Starting up…', 'the cover changed before the fourth failed read'
    until('the unreachable text', lambda: b.text('coverText') == UNREACHABLE)
    b.drain()
    assert b.failed_reads >= 4, 'the unreachable text came after %d failed reads' % b.failed_reads
    b.d.execute_cdp_cmd('Network.setBlockedURLs', {'urls': []})
    until('the cover to go on the first good read', lambda: 'gone' in b.by_id('cover').get_attribute('class'))
    assert b.d.execute_script('return document.getElementById("main").inert') is False
    assert b.text('b-version') == 'Version 0.2.1'
    # The console lines of the blocked reads are what was asked for; the rest of the run starts clean.
    b.drain()
    b.console = [c for c in b.console if 'ERR_BLOCKED_BY_CLIENT' not in c.get('message', '')]

    step('the page itself: one document of about 22 kB under the Content-Security-Policy')
    with urllib.request.urlopen(PAGE, timeout=10) as r:
        body = r.read()
        assert r.headers['Content-Security-Policy'] == CSP
        assert r.headers['Content-Type'] == 'text/html; charset=utf-8'
    # About 22 kB, and the app registration's two ways in with the script.
    assert len(body) < 40 * 1024, 'the page is %d bytes' % len(body)
    assert b'@SUPPORT_EMAIL@' not in body

    step('signed out: card 1 offers both sign-ins, the test is off and says why, the footer names the Linux parts')
    assert b.has_button('Sign in with Microsoft') and b.has_button('Sign in from another device with a code')
    assert not b.button('Send a test message').is_enabled()
    b.sign_in_first_beside_the_test(True)
    footer = b.d.find_element(By.TAG_NAME, 'footer').text
    for part in ('ferrovane status', 'ferrovane help', 'systemd service', 'starts with the PC'):
        assert part in footer, part
    assert 'system journal under the identifier Ferrovane' in b.d.find_element(By.ID, 'hAlerts').find_element(
        By.XPATH, '..').text
    assert b.by_id('alertEmail').get_attribute('placeholder') == 'the signed-in mailbox'
    b.placeholder_shown_whole('alertEmail')
    assert b.table_row('Sender (From) address').startswith('the signed-in account')

    step('copier addresses: none, one, several')
    b.wait_text('b-copier', 'No network connection found')
    ip('link', 'add', 'office0', 'type', 'veth', 'peer', 'name', 'office1')
    ip('addr', 'add', '192.168.1.20/24', 'dev', 'office0')
    ip('link', 'set', 'office0', 'up')
    ip('link', 'set', 'office1', 'up')
    until('one address', lambda: b.table_row('SMTP server') == '192.168.1.20')
    ip('addr', 'add', '10.20.30.40/8', 'dev', 'office0')
    until('two addresses', lambda: b.table_row('SMTP server').split('\n') ==
          ['192.168.1.20', '10.20.30.40', '(use the one on the same network as the copier)'])
    ip('addr', 'del', '10.20.30.40/8', 'dev', 'office0')
    until('one address again', lambda: b.table_row('SMTP server') == '192.168.1.20')
    assert b.table_row('or the PC\'s name').startswith('OFFICE-PC')

    b.axe('signed out')
    b.screenshot('setup-page-signed-out')

    step('a refused sign-in comes back with the explanation')
    control('refuse-sign-in')
    b.click('Sign in with Microsoft')
    b.wait_ready()
    b.wait_text('b-signin', 'The sign-in or permission request was cancelled.')
    assert config().get('account', '') == ''

    step('sign in with Microsoft through the fake sign-in page')
    b.click('Sign in with Microsoft')
    b.wait_ready()
    b.wait_text('b-signin', 'Signed in')
    assert 'Scans are sent from ' + MAILBOX in b.text('b-signin')
    assert 'pill green' in b.d.find_element(By.XPATH, '//span[normalize-space()="Signed in"]').get_attribute('class')
    assert 'ok' in b.by_id('n1').get_attribute('class')
    assert config()['account'] == MAILBOX
    assert b.by_id('alertEmail').get_attribute('placeholder') == MAILBOX + ' (the signed-in mailbox)'
    step('signed in: the alert field shows its whole placeholder, the test button needs no note')
    b.placeholder_shown_whole('alertEmail')
    b.sign_in_first_beside_the_test(False)
    b.drain()
    assert any(u.startswith(SIGN_IN_PAGE) for u in b.asked), 'the sign-in never went through the fake sign-in page'


def device_code(b):
    """The code sign-in: the code and address in card 1, the scan-size line, done when approved."""
    b.open()
    step('sign in from another device: the code waits until the fake approves it')
    control('hold-device-sign-ins')
    control('grant', 'https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read')
    b.click('Sign in from another device with a code')
    b.wait_text('b-signin', 'enter this code:')
    card = b.text('b-signin')
    code = b.d.find_element(By.CSS_SELECTOR, '#b-signin .code').text
    assert re.fullmatch(r'FAKE\d+', code), card
    assert 'On any computer or phone, open https://microsoft.com/devicelogin and enter this code:' in card
    link = b.d.find_element(By.LINK_TEXT, 'https://microsoft.com/devicelogin')
    assert link.get_attribute('href') == 'https://microsoft.com/devicelogin'
    assert 'Consent on behalf of your organization' in card
    assert b.has_button('use Sign in with Microsoft on this PC instead')
    b.full_stop_after_link('use Sign in with Microsoft on this PC instead')
    assert b.text('b-large') == '', 'nobody is signed in, so the scan-size card asks for nothing'
    b.axe('device code')
    b.tab_to(b.button('use Sign in with Microsoft on this PC instead'))

    control('approve-device-sign-ins')
    b.wait_text('b-signin', 'Signed in', timeout=40)
    assert config()['account'] == MAILBOX
    step('signed in without Mail.ReadWrite: the scan-size card asks for another sign-in')
    b.wait_text('b-largePill', 'Needs sign-in')
    assert b.has_button('Sign in again to allow it')
    assert config().get('large_granted') is not True

    step('a code sign-in waiting while signed in: the scan-size card points at the code under step 1')
    control('hold-device-sign-ins')
    control('grant', '')
    api('/api/login/device', {})  # the page itself offers the code sign-in only while signed out
    b.wait_text('b-large', 'Enter the code shown under step 1 to finish.')
    assert re.search(r'FAKE\d+', b.text('b-signin'))
    assert not b.has_button('Sign in again to allow it')
    control('approve-device-sign-ins')
    b.wait_text('b-largePill', 'On', timeout=40)
    b.wait_text('b-signin', 'Signed in')
    assert config()['large_granted'] is True


def actions(b):
    """Every action by clicking, each seen in the page and in config.json."""
    ip('link', 'add', 'office0', 'type', 'veth', 'peer', 'name', 'office1')
    ip('addr', 'add', '192.168.1.20/24', 'dev', 'office0')
    ip('link', 'set', 'office0', 'up')
    ip('link', 'set', 'office1', 'up')
    b.open()
    b.wait_text('b-signin', 'Signed in')

    step('a double click on "Send a test message" sends one message')
    ActionChains(b.d).double_click(b.button('Send a test message')).perform()
    until('the test message to be sent', lambda: 'Sent a scan' in log_text())
    until('the button to come back', lambda: b.has_button('Send a test message'))
    assert log_text().count('Queued a test message to ' + MAILBOX) == 1, log_text()
    # The same when the second click of the pair comes after the first one's answer, as it does
    # whenever the service answers faster than a person double-clicks.
    b.d.execute_script("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true, detail: 2}))",
                       b.button('Send a test message'))
    b.idle()
    assert log_text().count('Queued a test message to ' + MAILBOX) == 1, log_text()
    until('the sent scan in the activity', lambda: 'Sent a scan' in b.text('b-events'))
    b.axe('signed in')
    b.screenshot('setup-page-signed-in')

    step('change the copier port')
    Select(b.by_id('port')).select_by_visible_text('587')
    b.click('Change port')
    until('port 587 in the copier table', lambda: b.table_row('Port') == '587')
    assert config()['port'] == 587
    assert 'Now listening on port 587' in log_text()

    step('accept SSL/TLS from copiers, and stop again')
    b.toggle('tls')
    until('the TLS note', lambda: '(On also works)' in b.table_row('SSL / TLS / STARTTLS'))
    assert config()['accept_tls'] is True
    b.toggle('tls')
    until('the TLS note to go', lambda: b.table_row('SSL / TLS / STARTTLS') == 'Off')
    assert config().get('accept_tls', False) is False

    step('alerts: a bad address is refused in the alerts card')
    field = b.by_id('alertEmail')
    field.send_keys('not an address')
    b.click('Save')
    until('the alerts error', lambda: b.text('e-alerts'))
    assert 'email address' in b.text('e-alerts'), b.text('e-alerts')
    assert b.text('o-alerts') == '' and b.text('e-test') == ''
    assert config().get('alert_email', '') == ''

    step('alerts: what is typed survives the refresh until Save')
    field.clear()
    field.send_keys('ops@contoso.example')
    b.by_id('hAlerts').click()  # the field loses the focus but keeps its mark
    b.wait_reads(2)
    assert field.get_attribute('value') == 'ops@contoso.example'
    b.click('Save')
    until('"Saved."', lambda: b.text('o-alerts') == 'Saved.')
    assert b.text('e-alerts') == ''
    assert config()['alert_email'] == 'ops@contoso.example'
    api('/api/alerts', {'email': 'it@contoso.example', 'webhook': ''})
    until('the refresh to fill the field again', lambda: field.get_attribute('value') == 'it@contoso.example')

    step('a test alert names its results in the order event log, e-mail, webhook')
    b.click('Send a test alert')
    until('the test alert output', lambda: b.text('o-alerts').startswith('Event log: '))
    out = b.text('o-alerts')
    assert re.fullmatch(r'Event log: .+\. Email: .+\. Webhook: .+\.', out, re.S), out
    assert out.index('Event log: ') < out.index('. Email: ') < out.index('. Webhook: '), out
    assert out.endswith('. Webhook: off.'), out

    step('allow scans over 3 MB: the sign-in for the extra permission, then off again')
    b.toggle('large')
    b.wait_ready()
    b.wait_text('b-largePill', 'On')
    assert config()['allow_large'] is True and config()['large_granted'] is True
    b.toggle('large')
    until('the pill to go', lambda: b.text('b-largePill') == '')
    assert config().get('allow_large', False) is False

    step('a scan Microsoft refuses lands in the failed folder; try it again')
    control('refuse-mail')
    b.click('Send a test message')
    b.wait_text('b-failed', '1 failed scan')
    assert os.path.join(DATA, 'failed') in b.text('b-failed')
    assert config().get('last_failure')
    control('accept-mail')
    sent = log_text().count('Sent a scan')
    b.click('Try failed scans again')
    until('the failed box to go', lambda: b.text('b-failed') == '')
    until('the retried scan to be sent', lambda: log_text().count('Sent a scan') > sent)
    assert not config().get('last_failure')

    step('sign out')
    b.click('Sign out')
    until('the sign-in buttons', lambda: b.has_button('Sign in with Microsoft'))
    assert config().get('account', '') == ''
    assert not b.button('Send a test message').is_enabled()


def keyboard(b):
    """Every action reached and done with the keyboard alone."""
    b.open()
    enter = lambda element: (b.idle(), b.tab_to(element), b.keys(Keys.ENTER))
    space = lambda element: (b.idle(), b.tab_to(element), b.keys(Keys.SPACE))

    step('signed out: every control is reached with Tab')
    b.reachable_by_tab()
    step('the code sign-in, then the sign-in on this PC, by keyboard')
    control('hold-device-sign-ins')
    enter(b.button('Sign in from another device with a code'))
    b.wait_text('b-signin', 'enter this code:')
    b.reachable_by_tab()
    enter(b.button('use Sign in with Microsoft on this PC instead'))
    b.wait_ready()
    b.wait_text('b-signin', 'Signed in')
    assert config()['account'] == MAILBOX

    step('port, TLS and scan size by keyboard')
    b.tab_to(b.by_id('port'))
    b.keys(Keys.ARROW_DOWN)
    enter(b.button('Change port'))
    until('port 587', lambda: config().get('port') == 587)
    space(b.by_id('tls'))
    until('TLS on', lambda: config().get('accept_tls') is True)
    space(b.by_id('large'))
    b.wait_ready()
    b.wait_text('b-largePill', 'On')

    step('alerts by keyboard')
    b.tab_to(b.by_id('alertEmail'))
    b.keys('ops@contoso.example')
    enter(b.button('Save'))
    until('the alert address saved', lambda: config().get('alert_email') == 'ops@contoso.example')
    enter(b.button('Send a test alert'))
    until('the test alert output', lambda: b.text('o-alerts').startswith('Event log: '))

    step('a failed scan tried again, by keyboard')
    control('refuse-mail')
    enter(b.button('Send a test message'))
    b.wait_text('b-failed', '1 failed scan')
    b.reachable_by_tab()
    control('accept-mail')
    enter(b.button('Try failed scans again'))
    until('the failed box to go', lambda: b.text('b-failed') == '')

    step('the full log in a new tab, by keyboard')
    enter(b.d.find_element(By.LINK_TEXT, 'Show the full log'))
    until('the log tab', lambda: len(b.d.window_handles) == 2)
    page = b.d.current_window_handle
    b.d.switch_to.window([h for h in b.d.window_handles if h != page][0])
    until('the log', lambda: 'Signed in as ' + MAILBOX in b.d.find_element(By.TAG_NAME, 'body').text)
    b.d.close()
    b.d.switch_to.window(page)

    step('sign out by keyboard')
    enter(b.button('Sign out'))
    until('signed out', lambda: config().get('account', '') == '')


def app_registration(b):
    """A copy with no app ID: the first-run card, the script and its copy button, the IDs
    entered by keyboard alone, a sign-in through them, and changing them."""
    b.open()
    step('no app ID: card 1 explains the app registration and asks for its two IDs')
    form = b.by_id('appForm')
    assert form.is_displayed(), 'the app registration form is hidden'
    assert b.text('b-signin') == '', 'card 1 offers something besides the app registration'
    assert not b.has_button('Sign in with Microsoft')
    assert "your organization's own app registration" in form.text
    assert 'download' not in b.d.find_element(By.TAG_NAME, 'body').text.lower()
    assert not b.by_id('appChangeNote').is_displayed() and not b.by_id('appCancel').is_displayed()
    b.wait_text('b-health', 'step 1 of the setup page')
    with urllib.request.urlopen(PAGE, timeout=10) as r:
        body = r.read()
    assert b'ferrovane.example' not in body and b'@APP_SCRIPT@' not in body and b'@HELP@' not in body
    assert len(body) < 40 * 1024, 'the page is %d bytes' % len(body)

    step('the script: shown as in the repository, copied whole by its button')
    with open(APP_SCRIPT, encoding='utf-8') as f:
        script = f.read().rstrip('\n')
    b.d.find_element(By.CSS_SELECTOR, '#scriptWay summary').click()
    shown = b.d.execute_script('return document.getElementById("appScript").textContent')
    assert shown == script, 'the page shows another script than the repository has'
    with open(os.path.join(os.path.dirname(APP_SCRIPT), '..', 'README.md'), encoding='utf-8') as f:
        assert '```sh\n' + script + '\n```' in f.read(), 'the README shows another script'
    b.d.execute_cdp_cmd('Browser.grantPermissions', {'origin': PAGE.rstrip('/'),
                                                      'permissions': ['clipboardReadWrite', 'clipboardSanitizedWrite']})
    b.click('Copy the script')
    b.wait_text('o-copy', 'Copied.')
    copied = b.d.execute_async_script('navigator.clipboard.readText().then(arguments[0], e => arguments[0]("!" + e))')
    assert copied == script, 'the clipboard holds %r' % copied[:80]
    b.d.find_element(By.CSS_SELECTOR, '#handWay summary').click()
    for part in ('Mobile and desktop applications', 'http://localhost:2526/auth/callback', 'Allow public client flows',
                 'offline_access', 'User.Read', 'Mail.Send', 'Mail.ReadWrite'):
        assert part in b.text('handWay'), part
    b.axe('no app registration')
    b.screenshot('setup-page-app-registration')

    step('a bad ID is refused with what is expected, and nothing is saved')
    b.by_id('appId').send_keys('Ferrovane')
    b.by_id('tenantId').send_keys(OWN_TENANT)
    b.click('Use this app registration')
    b.wait_text('e-app', 'The application (client) ID is a GUID of 36 characters')
    assert 'app_id' not in config()
    for id_ in ('appId', 'tenantId'):
        b.by_id(id_).clear()

    step('both IDs by keyboard alone: Tab to each field, type, Enter')
    b.idle()
    b.d.execute_script('document.activeElement.blur(); window.scrollTo(0, 0)')
    b.tab_to(b.by_id('appId'))
    b.keys(OWN_APP.upper())
    b.keys(Keys.TAB)
    assert b.focused() == b.by_id('tenantId'), 'Tab from the app ID goes elsewhere'
    b.keys(OWN_TENANT)
    b.keys(Keys.ENTER)
    until('the app saved', lambda: config().get('app_id') == OWN_APP and config().get('tenant') == OWN_TENANT)
    until('the sign-in buttons', lambda: b.has_button('Sign in with Microsoft'))
    assert not form.is_displayed()
    b.wait_text('b-signin', OWN_APP)
    b.wait_text('b-signin', 'in the tenant ' + OWN_TENANT)
    b.reachable_by_tab()

    step('sign in through the registration, at its tenant')
    b.click('Sign in with Microsoft')
    b.wait_ready()
    b.wait_text('b-signin', 'Signed in')
    b.drain()
    tenant_page = FAKE + '/' + OWN_TENANT + '/oauth2/v2.0/authorize'
    assert any(u.startswith(tenant_page) for u in b.asked), 'the sign-in never went to the tenant\'s sign-in page'

    step('changing it warns that it signs out, and Cancel leaves it')
    b.click('Change it')
    # A new document since the sign-in came back to the page.
    until('the form', lambda: b.by_id('appForm').is_displayed())
    assert b.focused() == b.by_id('appId')
    assert b.by_id('appChangeNote').is_displayed()
    assert 'signs the mailbox out' in b.text('appChangeNote')
    assert b.by_id('appId').get_attribute('value') == OWN_APP
    b.axe('changing the app registration')
    b.click('Cancel')
    until('the form to go', lambda: not b.by_id('appForm').is_displayed())
    assert config().get('account') == MAILBOX


def send_as(b):
    """Send scans as the shared mailbox: set below the signed-in account, the sign-in that allows
    it (refused first, then through its button), a test message sent as it, and back again."""
    b.open()
    b.wait_text('b-signin', 'Signed in')
    choice = Select(b.by_id('sendAsChoice'))
    assert choice.first_selected_option.text == 'the signed-in mailbox'
    assert not b.by_id('sendAsAddr').is_displayed()
    assert b.text('b-sendAs') == ''

    step('another mailbox: a bad address is refused in its own error line')
    b.idle()
    choice.select_by_visible_text('another mailbox this account may send as')
    until('the address field', lambda: b.by_id('sendAsAddr').is_displayed())
    assert b.focused() == b.by_id('sendAsAddr')
    b.keys('reception')
    b.click('Use this mailbox')
    b.wait_text('e-sendAs', "isn't an email address")
    assert 'send_as' not in config()
    b.wait_reads(2)
    assert b.by_id('sendAsAddr').get_attribute('value') == 'reception', 'the refresh overwrote what was typed'
    assert choice.first_selected_option.text == 'another mailbox this account may send as'

    step('a good address: Microsoft asks for the extra permission; refused, the button offers it again')
    control('refuse-sign-in')
    b.by_id('sendAsAddr').clear()
    b.by_id('sendAsAddr').send_keys(SHARED)
    b.click('Use this mailbox')
    b.wait_ready()
    b.wait_text('b-sendAs', 'Needs sign-in')
    assert config()['send_as'] == SHARED and not config().get('send_as_granted')
    assert 'Scans go out as ' + SHARED in b.text('b-sendAs')
    assert 'The sign-in or permission request was cancelled.' in b.text('b-sendAs')
    assert 'Signed in as ' + MAILBOX in b.text('b-signin')
    assert b.table_row('Sender (From) address').startswith(SHARED)
    b.axe('send as, needs sign-in')
    b.screenshot('setup-page-send-as')
    b.click('Sign in again to allow it')
    b.wait_ready()
    b.wait_text('b-sendAs', 'Allowed')
    assert config()['send_as_granted'] is True
    assert not b.has_button('Sign in again to allow it')

    step('the test message goes to the signed-in mailbox, sent as the shared one')
    b.click('Send a test message')
    b.wait_text('o-test', 'Queued for ' + MAILBOX + ', sent as ' + SHARED + '.')
    until('the test message to be sent', lambda: 'Sent a scan to ' + MAILBOX in log_text())
    b.reachable_by_tab()

    step('back to the signed-in mailbox')
    b.idle()
    Select(b.by_id('sendAsChoice')).select_by_visible_text('the signed-in mailbox')
    until('the setting to go', lambda: 'send_as' not in config())
    until('the block to go', lambda: b.text('b-sendAs') == '' and not b.by_id('sendAsAddr').is_displayed())
    assert 'Scans are sent from ' + MAILBOX in b.text('b-signin')


def unattended(b):
    """Unattended sending with a certificate, chosen on card 1 as an IT provider does: the
    mailbox checked, the certificate made and offered for download, what an admin does in
    Entra, Microsoft's refusal until it is uploaded, a renewal, and the way back."""
    b.open()
    step('card 1 offers unattended sending beside the sign-in, without getting in its way')
    assert b.has_button('Sign in with Microsoft')
    assert not b.by_id('certForm').is_displayed()
    b.click('Send unattended with a certificate instead')
    until('the mailbox form', lambda: b.by_id('certForm').is_displayed())
    assert b.focused() == b.by_id('certMailbox')
    assert not b.by_id('certNeeds').is_displayed(), 'the own app registration is set, yet the form asks for it'
    b.axe('choosing unattended sending')

    step('a mailbox that is no address is refused with what is expected')
    b.keys('scans')
    b.click('Send unattended from this mailbox')
    b.wait_text('e-cert', 'The mailbox is the address the scans are sent from')
    assert config().get('mode') is None
    b.by_id('certMailbox').clear()

    step('the mailbox by keyboard: the certificate is made and Microsoft refuses it until it is uploaded')
    b.by_id('certMailbox').send_keys(UNATTENDED_MAILBOX + Keys.ENTER)
    until('certificate mode saved', lambda: config().get('mode') == 'certificate')
    b.wait_text('b-signin', 'Scans are sent unattended from ' + UNATTENDED_MAILBOX)
    b.wait_text('b-signin', 'Not accepted yet', timeout=60)
    b.wait_text('b-signin', "doesn't know this PC's certificate")
    assert not b.by_id('certForm').is_displayed()
    with urllib.request.urlopen(PAGE + 'api/certificate.cer', timeout=10) as r:
        assert r.read() == base64.b64decode(config()['certificate']), 'the download is not the certificate in use'
    link = b.d.find_element(By.LINK_TEXT, 'Download the certificate')
    assert link.get_attribute('download') == 'Ferrovane.cer'
    b.d.find_element(By.CSS_SELECTOR, '#b-signin details summary').click()
    shown = b.d.find_element(By.CSS_SELECTOR, '#b-signin pre').text
    assert 'New-ManagementRoleAssignment -App ' + OWN_APP + ' -Role "Application Mail.Send"' in shown, shown
    assert "PrimarySmtpAddress -eq '" + UNATTENDED_MAILBOX + "'" in shown, shown
    b.axe('unattended, not accepted yet')

    step('uploaded: the test message goes out as the mailbox and card 1 says it works')
    control('upload-certificate')
    b.click('Send a test message')
    b.wait_text('b-signin', 'Working', timeout=60)
    until('the test message sent', lambda: 'Sent a scan to ' + UNATTENDED_MAILBOX in log_text(), timeout=60)
    assert b.by_id('n1').get_attribute('class') == 'num ok'
    b.screenshot('setup-page-unattended')

    step('a new certificate waits for Microsoft while the current one goes on')
    b.click('Make a new certificate')
    b.wait_text('b-signin', 'A new certificate')
    b.wait_text('b-signin', 'waits for Microsoft')
    assert config().get('new_certificate')
    with urllib.request.urlopen(PAGE + 'api/certificate.cer', timeout=10) as r:
        assert r.read() == base64.b64decode(config()['new_certificate']), 'the download is not the new certificate'
    b.axe('a renewal waiting')

    step('back to signing in as a mailbox')
    b.click('Sign in as a mailbox instead')
    until('the sign-in buttons', lambda: b.has_button('Sign in with Microsoft'))
    assert config().get('mode') is None and config().get('account') is None


GROUPS = {'start-up': start_up, 'device-code': device_code, 'actions': actions, 'keyboard': keyboard,
          'app-registration': app_registration, 'send-as': send_as, 'unattended': unattended}


def main():
    group = GROUPS[sys.argv[1]]
    b = Browser()
    try:
        group(b)
        b.check_logs()
        step('no script error, no Content-Security-Policy report, no request outside the route table')
    except Exception:
        try:
            b.drain()
            print('browser log:', json.dumps(b.console, indent=1))
            print('page text:', b.d.find_element(By.TAG_NAME, 'body').text)
        except Exception as e:  # the browser itself may be the trouble
            print('(could not read the page: %s)' % e)
        raise
    finally:
        b.close()


if __name__ == '__main__':
    main()
