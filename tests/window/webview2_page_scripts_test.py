#!/usr/bin/env python3
"""The WebView2 window's page-call script in Chromium, the engine family of WebView2.

Wine has no WebView2 engine, so the script that receives page calls as web messages is run here
in Debian's Chromium, headless, in a page served from 127.0.0.1 whose own scripts are as hostile
as a page can be after ours ran: they replace JSON, Reflect.apply, the event functions, the
message event's data getter, CustomEvent, Array.isArray and the webview's postMessage, and
poison Object.prototype. A stand-in of `window.chrome.webview` (an EventTarget that records
what the page posts) takes WebView2's place, and delivers the program's messages as WebView2
does, with data the engine parsed itself.

Checked: every text reaches the page callback exactly and in order, one answer per batch;
messages that are not page calls get no answer; and a document whose origin is not the app
origin calls nothing and answers with its origin.

  webview2_page_scripts_test.py <scripts folder>     (exit 77: no Chromium here)
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

SCRIPTS = sys.argv[1]

HARNESS = r"""
(function () {
  // WebView2's chrome.webview, kept before any other script runs.
  var target = new EventTarget(), posted = [];
  target.postMessage = function (m) { posted.push(m); };
  window.chrome = {webview: target};
  var parse = JSON.parse, stringify = JSON.stringify, Message = MessageEvent;
  var dispatch = EventTarget.prototype.dispatchEvent, create = Object.create;
  window.__harness = {
    // The engine builds the event itself: nothing of the page's is read.
    deliver: function (json) {
      var init = create(null);
      init.data = parse(json);
      dispatch.call(target, new Message('message', init));
    },
    posted: posted,
    report: function (value) { document.title = 'RESULT ' + stringify(value); }
  };
})();
"""

HOSTILE = r"""
var received = [];
window.__VUMO_DESKTOP_ON_KIS__ = function (t) { received.push(t); };
JSON.parse = function () { throw new Error('page parse'); };
JSON.stringify = function () { return '"page"'; };
Object.prototype.toJSON = function () { return 'page'; };
Object.defineProperty(Object.prototype, 'bubbles', {get: function () { throw new Error('page'); }, configurable: true});
Object.defineProperty(Object.prototype, 'kelvaroCalls', {get: function () { return 777; }, configurable: true});
Reflect.apply = function () { throw new Error('page'); };
var pageDispatch = EventTarget.prototype.dispatchEvent;
EventTarget.prototype.dispatchEvent = function () { return true; };
EventTarget.prototype.addEventListener = function () {};
Object.defineProperty(MessageEvent.prototype, 'data', {get: function () {
  return {kelvaroCalls: 777, f: ['__VUMO_DESKTOP_ON_KIS__'], t: ['forged']}; }});
Object.defineProperty(CustomEvent.prototype, 'detail', {get: function () {
  return {f: ['__VUMO_DESKTOP_ON_KIS__'], t: ['forged detail']}; }});
window.CustomEvent = function () { throw new Error('page'); };
Array.isArray = function () { return false; };
String = function () { return 'page'; };
window.chrome.webview.postMessage = function () {};
window.chrome.webview = {addEventListener: function () {}, postMessage: function () {}};
"""

TEXTS = ['plain', 'quote " backslash \\ slash /', 'line\u2028separator\u2029', '\ud55c\uae00 \U0001F642',
         '</script><b>x</b>', '', '{"header":{"tr_id":"H0STCNT0"}}', 'last']

RUN = r"""
var h = window.__harness;
h.deliver(@FIRST@);
h.deliver(@SECOND@);
h.deliver('{"id":5,"answer":"not a page call"}');
h.deliver('"just a string"');
delete Object.prototype.toJSON;  // the report's own serialisation
h.report({received: received, posted: h.posted});
"""


def top_frame_only(script):
    return 'if(window===window.top){\n' + script + '\n}'


def page(app_origin):
    with open(os.path.join(SCRIPTS, 'page_calls_script.js'), encoding='utf-8') as f:
        page_calls = f.read()
    with open(os.path.join(SCRIPTS, 'webview2_page_calls_script.js'), encoding='utf-8') as f:
        webview2 = f.read().replace('@ORIGIN@', json.dumps(app_origin))
    first = json.dumps({'kelvaroCalls': 1, 'f': ['__VUMO_DESKTOP_ON_KIS__'] + [0] * 5, 't': TEXTS[:6]})
    second = json.dumps({'kelvaroCalls': 2, 'f': ['__VUMO_DESKTOP_ON_KIS__', 0], 't': TEXTS[6:]})
    run = RUN.replace('@FIRST@', json.dumps(first)).replace('@SECOND@', json.dumps(second))
    parts = [HARNESS, top_frame_only(page_calls), top_frame_only(webview2), HOSTILE, run]
    body = ''.join('<script>' + p.replace('</script', '<\\/script') + '</script>\n' for p in parts)
    return ('<!doctype html><html><head><meta charset="utf-8"><title>none</title></head><body>\n' +
            body + '</body></html>').encode('utf-8')


class Pages(http.server.BaseHTTPRequestHandler):
    pages = {}

    def do_GET(self):
        body = self.pages.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def run_chromium(browser, url, profile):
    out = subprocess.run(
        [browser, '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--user-data-dir=' + profile, '--virtual-time-budget=5000', '--dump-dom', url],
        capture_output=True, timeout=120, check=False)
    dom = out.stdout.decode('utf-8', 'replace')
    start = dom.find('<title>RESULT ')
    if start < 0:
        sys.stderr.write(out.stderr.decode('utf-8', 'replace')[-3000:])
        raise AssertionError('no result in the page: ' + dom[:2000])
    end = dom.find('</title>', start)
    import html
    return json.loads(html.unescape(dom[start + len('<title>RESULT '):end]))


def main():
    browser = shutil.which('chromium') or shutil.which('chromium-browser')
    if browser is None:
        print('chromium is not installed')
        return 77
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    own = 'http://127.0.0.1:%d' % server.server_address[1]
    Pages.pages['/app.html'] = page(own)
    Pages.pages['/other.html'] = page('https://app.example')
    failures = []
    with tempfile.TemporaryDirectory() as profile:
        got = run_chromium(browser, own + '/app.html', profile)
        if got['received'] != TEXTS:
            failures.append('the app page received %r, not %r' % (got['received'], TEXTS))
        if got['posted'] != ['{"kelvaroDone":1}', '{"kelvaroDone":2}']:
            failures.append('the app page answered %r' % got['posted'])
        got = run_chromium(browser, own + '/other.html', profile)
        if got['received'] != []:
            failures.append('a page of another origin received %r' % got['received'])
        refused = ['{"kelvaroDone":%d,"origin":"%s"}' % (i, own) for i in (1, 2)]
        if got['posted'] != refused:
            failures.append('a page of another origin answered %r, not %r' % (got['posted'], refused))
    server.shutdown()
    for f in failures:
        print('FAILED:', f)
    if not failures:
        print('ok: exact texts in order, one answer per batch, nothing for another origin')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
