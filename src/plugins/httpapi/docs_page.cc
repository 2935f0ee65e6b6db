/*
 * Fills a fixed HTML template with a base URL and two route paths and returns the finished page as
 * a string. The inputs are escaped first and then passed to fmt::format, one argument per
 * positional slot, so a value shown several times in the page is passed several times. The
 * template, its slot order and the argument list belong together: adding, removing or moving a
 * slot means changing the argument list in step. Nothing is cached or shared between calls.
 */
#include "src/plugins/httpapi/docs_page.h"

#include <fmt/format.h>

#include "src/base/markup.h"

namespace mavrel::plugins::httpapi::internal {
namespace {

// Slots in order: base URL, health path, base URL, health path, ingest path, base URL, ingest
// path. Literal braces are doubled.
constexpr char kTemplate[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>HTTP API Docs — Mavrel</title>
<style>
  body {{ background: #0f1115; color: #e6e6e6; font-family: -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; margin: 0; padding: 2rem; line-height: 1.5; }}
  main {{ max-width: 860px; margin: 0 auto; }}
  h1 {{ margin-bottom: 0.2rem; }}
  .subtitle {{ color: #9aa4b2; margin-top: 0; }}
  section {{ background: #171a21; border: 1px solid #262b36; border-radius: 8px; padding: 1rem 1.25rem; margin: 1.25rem 0; }}
  .method {{ display: inline-block; font-weight: 700; padding: 0.1rem 0.5rem; border-radius: 4px; margin-right: 0.5rem; }}
  .get {{ background: #1f6f43; }}
  .post {{ background: #2a4d8f; }}
  code, pre {{ font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }}
  pre {{ background: #0b0d11; border: 1px solid #262b36; border-radius: 6px; padding: 0.75rem; overflow-x: auto; }}
  table {{ border-collapse: collapse; width: 100%; margin: 0.5rem 0; }}
  th, td {{ text-align: left; border-bottom: 1px solid #262b36; padding: 0.4rem 0.5rem; vertical-align: top; }}
  th {{ color: #9aa4b2; font-weight: 600; }}
</style>
</head>
<body>
<main>
<h1>HTTP API Documentation</h1>
<p class="subtitle">http-api plugin &middot; base URL <code>{}</code></p>

<section>
<h2><span class="method get">GET</span><code>{}</code></h2>
<p>Health check.</p>
<pre>curl {}{}</pre>
<p>Response:</p>
<pre>{{"ok": true, "platform": "http-api", "started": true}}</pre>
</section>

<section>
<h2><span class="method post">POST</span><code>{}</code></h2>
<p>Receive an external event and emit it as a perception to the agent.</p>
<h3>Headers</h3>
<table>
<tr><th>Header</th><th>Required</th></tr>
<tr><td><code>Authorization: Bearer &lt;token&gt;</code></td><td>Required when an auth token is set</td></tr>
<tr><td><code>X-Mavrel-Token: &lt;token&gt;</code></td><td>Alternative to Authorization</td></tr>
<tr><td><code>Content-Type: application/json</code></td><td>Required</td></tr>
</table>
<h3>Body fields</h3>
<table>
<tr><th>Field</th><th>Type</th><th>Description</th></tr>
<tr><td><code>text</code></td><td>string</td><td>Message text (used when no parts are given)</td></tr>
<tr><td><code>parts</code></td><td>array</td><td>Message parts, each an object with a <code>type</code>: text, image, audio, video, file, location, contact, poll, dice, sticker, structured</td></tr>
<tr><td><code>user_id</code></td><td>string</td><td>Sender id (also <code>platform_user_id</code>, <code>sender_id</code>)</td></tr>
<tr><td><code>chat_id</code></td><td>string</td><td>Conversation id (also <code>platform_chat_id</code>, <code>conversation_id</code>); at least one of user and chat is required</td></tr>
<tr><td><code>message_type</code></td><td>string</td><td>Message type (default: the first part's type, else "text")</td></tr>
<tr><td><code>message_id</code></td><td>string</td><td>Your id of the message; a repeat within 30 s is delivered once (also <code>external_message_id</code>, <code>message_uid</code>)</td></tr>
<tr><td><code>timestamp</code></td><td>number or string</td><td>Unix seconds or RFC 3339 (default: time of receipt)</td></tr>
<tr><td><code>reply_to</code></td><td>string</td><td>Id of the message replied to</td></tr>
<tr><td><code>metadata</code>, <code>raw_data</code></td><td>object</td><td>Free data kept with the message</td></tr>
</table>
<p>The platform is always <code>http-api</code>.</p>
<h3>Example</h3>
<pre>curl -X POST {}{} \
  -H "Authorization: Bearer &lt;token&gt;" \
  -H "Content-Type: application/json" \
  -d '{{"text": "Hello!", "user_id": "user1", "chat_id": "chat1"}}'</pre>
<p>Response:</p>
<pre>{{"ok": true, "message_uid": "http-api:chat1:…", "message_type": "text", "platform": "http-api"}}</pre>
</section>

<section>
<h2><span class="method get">GET</span><code>/docs</code></h2>
<p>This page. API documentation.</p>
</section>
</main>
</body>
</html>
)HTML";

// Asks for both quote characters to be escaped too. The seven slots sit in element text, inside
// code and pre, where quotes do no harm; with them escaped, a slot could also move into a quoted
// attribute without a change here.
std::string Escape(std::string_view s) { return EscapeMarkup(s, MarkupQuotes::kBoth); }

}  // namespace

std::string RenderDocsPage(std::string_view base_url, std::string_view health_path,
                           std::string_view ingest_path) {
  // The inputs are escaped and not the finished page, since escaping the page would turn the
  // template's own tags into visible text. The results are kept in locals because the base URL is
  // used three times and each path twice.
  const std::string base = Escape(base_url);
  const std::string health = Escape(health_path);
  const std::string ingest = Escape(ingest_path);
  return fmt::format(kTemplate, base, health, base, health, ingest, base, ingest);
}

}  // namespace mavrel::plugins::httpapi::internal
