// The page bridge. The page's main world gets `__HOST__`, which turns calls into DOM events; a relay in a private
// script world, which page scripts cannot reach, forwards them to the native handler with the origin and URL of its
// own frame. Every call is then allowed or refused here, from the web view it came from and that frame's origin.
#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include "shell/bridge_args.hpp"
#include "shell/files.hpp"
#include "shell/internal.hpp"
#include "shell/tasks.hpp"

namespace shell {

namespace {

constexpr const char* world = "shell-bridge";
constexpr const char* handler_name = "shell";

// Main world: defines __HOST__. A call is a cancelable event on the window; the relay cancels it to take it, so a
// frame without a relay is answered at once instead of never. The page may replace any built-in once its own scripts
// run, so everything a call needs is taken here, before they do; page objects are only read, never trusted to
// serialize themselves (a page's Array.prototype.toJSON must not change what a call sends). Byte buffers (typed
// arrays, DataView, ArrayBuffer) travel beside the JSON as binary: {"$bytes": i} stands for the i-th of them.
constexpr const char* host_script = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__HOST__')) return;
  const uncurry = (f) => Function.prototype.call.bind(f);
  const getter = (prototype, name) => uncurry(Object.getOwnPropertyDescriptor(prototype, name).get);
  const { create, keys, freeze, defineProperty, getPrototypeOf } = Object;
  const { isArray } = Array;
  const { isView } = ArrayBuffer;
  const { stringify, parse } = JSON;
  const isFiniteNumber = Number.isFinite;
  const apply = Reflect.apply;
  const PromiseOf = Promise, CustomEventOf = CustomEvent, TypeErrorOf = TypeError, StringOf = String;
  const Uint8ArrayOf = Uint8Array, MutationObserverOf = MutationObserver, arrayFrom = Array.from;
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const detailOf = getter(CustomEvent.prototype, 'detail');
  const observe = uncurry(MutationObserver.prototype.observe);
  const indexOf = uncurry(String.prototype.indexOf), sliceText = uncurry(String.prototype.slice);
  const TypedArrayPrototype = getPrototypeOf(Uint8Array.prototype);
  const typedBuffer = getter(TypedArrayPrototype, 'buffer');
  const typedOffset = getter(TypedArrayPrototype, 'byteOffset');
  const typedLength = getter(TypedArrayPrototype, 'byteLength');
  const viewBuffer = getter(DataView.prototype, 'buffer');
  const viewOffset = getter(DataView.prototype, 'byteOffset');
  const viewLength = getter(DataView.prototype, 'byteLength');
  const bufferLength = getter(ArrayBuffer.prototype, 'byteLength');
  const sliceBuffer = uncurry(ArrayBuffer.prototype.slice);
  const ArrayBufferPrototype = ArrayBuffer.prototype;
  const blobSize = getter(Blob.prototype, 'size');
  const boxes = [[Number.prototype, uncurry(Number.prototype.valueOf)],
                 [String.prototype, uncurry(String.prototype.valueOf)],
                 [Boolean.prototype, uncurry(Boolean.prototype.valueOf)]];
  const maxDepth = 256;

  // The bytes of a buffer or view as a Uint8Array of their own, a Blob (or File) as it is, or null for anything else.
  const bytesOf = (value) => {
    if (isView(value)) {
      let buffer, offset, length;
      try {
        buffer = typedBuffer(value); offset = typedOffset(value); length = typedLength(value);
      } catch (e) {
        buffer = viewBuffer(value); offset = viewOffset(value); length = viewLength(value);
      }
      return offset === 0 && length === bufferLength(buffer)
        ? new Uint8ArrayOf(buffer) : new Uint8ArrayOf(sliceBuffer(buffer, offset, offset + length));
    }
    if (getPrototypeOf(value) === ArrayBufferPrototype) return new Uint8ArrayOf(value);
    try {
      blobSize(value);
      return value;
    } catch (e) {
      return null;
    }
  };

  // A list of numbers that are all bytes, as a Uint8Array; null when any is not one.
  const packBytes = (list) => {
    const length = list.length;
    if (typeof length !== 'number' || !(length >= 0)) return null;
    const out = new Uint8ArrayOf(length);
    for (let i = 0; i < length; ++i) {
      const value = list[i];
      if (typeof value !== 'number' || !(value >= 0 && value <= 255) || value !== (value | 0)) return null;
      out[i] = value;
    }
    return out;
  };
  // download_file_by_binary documents its bytes as a list of numbers: such a list travels as binary, which the
  // command reads the same way. Anything else is sent as it is, for the command to judge.
  const withPackedBytes = (command, args) => {
    if (command !== 'download_file_by_binary' || args === null || typeof args !== 'object') return args;
    const params = args.params;
    if (params === null || typeof params !== 'object') return args;
    const list = params.binary;
    if (!isArray(list)) return args;
    const binary = packBytes(list);
    if (binary === null) return args;
    const packed = create(null);
    const names = keys(params);
    for (let i = 0; i < names.length; ++i) packed[names[i]] = params[names[i]];
    packed.binary = binary;
    const outer = create(null);
    const outerNames = keys(args);
    for (let i = 0; i < outerNames.length; ++i) outer[outerNames[i]] = args[outerNames[i]];
    outer.params = packed;
    return outer;
  };

  // JSON text of `value` as JSON.stringify would write it, except that byte buffers become placeholders, arrays are
  // always arrays, and nesting is bounded (which also ends cycles). undefined where JSON leaves a value out.
  const encode = (value, buffers, depth, converted) => {
    if (value === null) return 'null';
    switch (typeof value) {
      case 'string': return stringify(value);
      case 'number': return isFiniteNumber(value) ? stringify(value) : 'null';
      case 'boolean': return value ? 'true' : 'false';
      case 'bigint': throw new TypeErrorOf('a BigInt cannot be sent to the host');
      case 'object': break;
      default: return undefined;
    }
    if (depth === maxDepth) throw new TypeErrorOf('invalid args: nesting deeper than ' + maxDepth + ' levels');
    const bytes = bytesOf(value);
    if (bytes !== null) {
      const index = buffers.length;
      defineProperty(buffers, index, { value: bytes, writable: true, enumerable: true, configurable: true });
      return '{"$bytes":' + index + '}';
    }
    if (isArray(value)) {
      let out = '[';
      const length = value.length;
      for (let i = 0; i < length; ++i) {
        const item = encode(value[i], buffers, depth + 1, false);
        out += (i === 0 ? '' : ',') + (item === undefined ? 'null' : item);
      }
      return out + ']';
    }
    if (!converted) {
      const toJSON = value.toJSON;
      if (typeof toJSON === 'function') return encode(apply(toJSON, value, ['']), buffers, depth, true);
    }
    const prototype = getPrototypeOf(value);
    for (let i = 0; i < boxes.length; ++i) {
      if (prototype !== boxes[i][0]) continue;
      let primitive;
      try { primitive = boxes[i][1](value); } catch (e) { break; }
      return encode(primitive, buffers, depth, true);
    }
    const names = keys(value);
    let out = '{', first = true;
    for (let i = 0; i < names.length; ++i) {
      const item = encode(value[names[i]], buffers, depth + 1, false);
      if (item === undefined) continue;
      out += (first ? '' : ',') + stringify(names[i]) + ':' + item;
      first = false;
    }
    return out + '}';
  };

  const pending = create(null);
  let next = 0;
  const onReply = (event) => {
    let detail;
    try { detail = detailOf(event); } catch (e) { return; }
    let id, ok, payload, bytes = null;
    if (typeof detail === 'string') {
      const first = indexOf(detail, '\n');
      const second = indexOf(detail, '\n', first + 1);
      if (first < 0 || second < 0) return;
      id = sliceText(detail, 0, first);
      ok = sliceText(detail, first + 1, second) === '1';
      payload = sliceText(detail, second + 1);
    } else if (detail !== null && typeof detail === 'object') {
      id = StringOf(detail.id);
      ok = true;
      bytes = detail.bytes;
    } else {
      return;
    }
    const call = pending[id];
    if (call === undefined) return;
    delete pending[id];
    if (!ok) return call.reject(payload);
    if (bytes !== null) return call.resolve(bytes);
    let value;
    try { value = parse(payload); } catch (e) { return call.reject('the host sent an unreadable answer'); }
    call.resolve(value);
  };
  const listen = () => addListener(window, '__shell_reply', onReply, true);
  listen();
  // document.open() drops every listener of the document and its window; it also replaces the document's children,
  // which this observer sees, and the listener comes back.
  observe(new MutationObserverOf(listen), document, { childList: true });

  const invoke = (command, args) => new PromiseOf((resolve, reject) => {
    const buffers = [];
    let json;
    try {
      json = encode(args === undefined ? {} : withPackedBytes(StringOf(command), args), buffers, 0, false);
    } catch (e) {
      reject(StringOf(e));
      return;
    }
    if (json === undefined) json = 'null';
    const id = ++next;
    pending[id] = { resolve, reject };
    listen();
    const text = id + '\n' + stringify(StringOf(command)) + '\n' + json;
    const event = new CustomEventOf('__shell_call', {
      detail: buffers.length === 0 ? text : { call: text, buffers }, cancelable: true });
    if (dispatch(window, event)) {
      delete pending[id];
      reject('the host bridge is not available in this page');
    }
  });
  const currentWindow = freeze({
    startDragging: () => invoke('shell:window|start_dragging', {}),
    isFullscreen: () => invoke('shell:window|is_fullscreen', {}),
    setFullscreen: (fullscreen) => invoke('shell:window|set_fullscreen', { fullscreen: !!fullscreen }),
  });
  const fs = freeze({
    readTextFile: (path) => invoke('shell:fs|read_text_file', { path: StringOf(path) }),
    writeTextFile: (path, contents) => invoke('shell:fs|write_text_file', { path: StringOf(path), contents: StringOf(contents) }),
    readFile: (path) => invoke('shell:fs|read_file', { path: StringOf(path) }),
    writeFile: (path, contents) => invoke('shell:fs|write_file', {
      path: StringOf(path), contents: isArray(contents) || isView(contents) || bytesOf(contents) !== null ? contents : arrayFrom(contents) }),
    exists: (path) => invoke('shell:fs|exists', { path: StringOf(path) }),
  });
  defineProperty(window, '__HOST__', {
    value: freeze({
      invoke, currentWindow, fs,
      openExternal: (address) => invoke('shell:opener|open_external', { url: StringOf(address) }),
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// Private world: takes the calls of its frame and forwards them with the frame's own origin and URL, which the page
// cannot change from its world. A frame whose origin may not use the bridge is answered here, so that nothing it
// sends, however large, reaches the UI process; the native side still decides every call by itself. `rules` is
// filled in per window: {"app": <app-local scheme>, "hosts": [{"host": <canonical host>, "schemes": [...]}, ...]}.
// Typed arrays and Blobs reach this world whole, but script messages carry them to the UI process as plain objects of
// indexed numbers (and ArrayBuffers as empty objects), so small buffers make that leg as base64 text; a large one is
// sent in slices to a receipt of the loopback intake (intake.hpp) and named in the call, and goes as text only when
// that fails. Answers come back as base64 text.
constexpr std::string_view relay_head = "(() => {\n  const rules = ";
constexpr const char* relay_body = R"JS(;
  const handler = window.webkit.messageHandlers.shell;
  // Each message to the UI process carries at most this many characters: turning a script value into native text
  // takes that process's main thread, so a large call or answer travels in pieces, with other work between them.
  const piece = 1 << 20;
  const toBase64 = Uint8Array.prototype.toBase64 ? (bytes) => bytes.toBase64() : (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const fromBase64 = Uint8Array.fromBase64 ? (text) => Uint8Array.fromBase64(text) : (text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  const allowed = () => {
    const origin = self.origin;
    if (origin === 'null') return false;
    let url;
    try { url = new URL(origin); } catch (e) { return false; }
    const scheme = url.protocol.slice(0, -1);
    if (scheme === rules.app) return true;
    const host = url.hostname.replace(/^\[(.*)\]$/, '$1');
    return rules.hosts.some((rule) =>
      rule.host === host && (rule.schemes.length === 0 || rule.schemes.includes(scheme)));
  };
  const send = (message) => handler.postMessage(Object.assign({ origin: self.origin, url: location.href }, message));
  // Texts of a call sent ahead in pieces; the call then names them. A piece never ends inside a surrogate pair.
  const upload = async (texts) => {
    const id = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('-');
    let seq = 0;
    for (let part = 0; part < texts.length; ++part) {
      const text = texts[part];
      for (let at = 0; at < text.length;) {
        let end = Math.min(text.length, at + piece);
        const last = text.charCodeAt(end - 1);
        if (end < text.length && last >= 0xD800 && last <= 0xDBFF) --end;
        await send({ upload: id, part, seq: seq++, text: text.slice(at, end) });
        at = end;
      }
    }
    return id;
  };
  // An answer left in pieces in the UI process: {pull, parts, size, binary}.
  const download = async (answer) => {
    const bytes = answer.binary ? new Uint8Array(answer.size) : null;
    let text = '', offset = 0;
    for (let index = 0; index < answer.parts; ++index) {
      const part = await send({ pull: answer.pull, index });
      if (typeof part !== 'string') throw new TypeError('malformed answer');
      if (bytes === null) {
        text += part;
      } else {
        const decoded = fromBase64(part);
        bytes.set(decoded, offset);
        offset += decoded.length;
      }
    }
    return bytes !== null ? { bytes } : text;
  };
  // A buffer of this size or more goes to the intake, in at most `slices` requests at once.
  const direct = piece;
  const slices = 8;
  const deliver = async (bytes) => {
    const size = bytes instanceof Blob ? bytes.size : bytes.length;
    const slice = Math.max(piece, Math.ceil(size / slices));
    const receipt = JSON.parse(await send({ receive: size, slice }));
    const sent = [];
    for (let at = 0; at < size; at += slice) {
      const body = bytes instanceof Blob ? bytes.slice(at, at + slice) : bytes.subarray(at, at + slice);
      sent.push(fetch(receipt.address + '/' + at, {
        method: 'POST', body, mode: 'cors', credentials: 'omit', cache: 'no-store', referrerPolicy: 'no-referrer',
      }).then((response) => {
        if (!response.ok) throw new TypeError('slice refused: ' + response.status);
      }));
    }
    try {
      await Promise.all(sent);
    } catch (e) {
      send({ release: receipt.id }).catch(() => {});
      throw e;
    }
    return { received: receipt.id };
  };
  // A buffer as the call carries it: base64 text, or the receipt its bytes went to.
  const carry = async (bytes) => {
    if (!(bytes instanceof Uint8Array) && !(bytes instanceof Blob)) throw new TypeError('malformed bridge call');
    if ((bytes instanceof Blob ? bytes.size : bytes.length) >= direct) {
      try {
        return await deliver(bytes);
      } catch (e) {
        // The long way below still works where the loopback address cannot be reached.
      }
    }
    return toBase64(bytes instanceof Blob ? new Uint8Array(await bytes.arrayBuffer()) : bytes);
  };
  const message = (error) => error && error.message !== undefined ? error.message : String(error);
  const answer = (id, ok, value) => {
    let detail;
    if (ok && value !== null && typeof value === 'object' && value.bytes instanceof Uint8Array)
      detail = { id, bytes: value.bytes };
    else
      detail = id + '\n' + (ok ? '1' : '0') + '\n' + (ok ? (typeof value === 'string' ? value : 'null') : String(value));
    window.dispatchEvent(new CustomEvent('__shell_reply', { detail }));
  };
  const forward = async (command, args, buffers) => {
    const carried = [];
    try {
      for (const bytes of buffers) carried.push(await carry(bytes));
    } catch (e) {
      for (const item of carried) if (typeof item !== 'string') send({ release: item.received }).catch(() => {});
      throw e;
    }
    const texts = carried.filter((item) => typeof item === 'string');
    const size = texts.reduce((sum, text) => sum + text.length, args.length);
    // Sent ahead in pieces, a text is null in the call's list of buffers.
    const value = size <= piece
      ? await send({ command, args, buffers: carried })
      : await send({ command, upload: await upload([args, ...texts]), parts: 1 + texts.length,
                     buffers: carried.map((item) => typeof item === 'string' ? null : item) });
    if (value !== null && typeof value === 'object') {
      if (typeof value.base64 === 'string') return { bytes: fromBase64(value.base64) };
      if (typeof value.pull === 'string') return download(value);
    }
    return value;
  };
  const onCall = (event) => {
    const detail = event.detail;
    let text, buffers = [];
    if (typeof detail === 'string') {
      text = detail;
    } else if (detail !== null && typeof detail === 'object' && typeof detail.call === 'string' &&
               Array.isArray(detail.buffers)) {
      text = detail.call;
      buffers = detail.buffers;
    } else {
      return;
    }
    const first = text.indexOf('\n');
    const second = text.indexOf('\n', first + 1);
    if (first <= 0 || second < 0) return;
    event.preventDefault();
    const id = text.slice(0, first);
    let command;
    try { command = JSON.parse(text.slice(first + 1, second)); } catch (e) { command = undefined; }
    if (typeof command !== 'string') return answer(id, false, 'malformed bridge call');
    if (!allowed()) return answer(id, false, 'the page ' + location.href + ' may not use the host bridge');
    forward(command, text.slice(second + 1), buffers)
      .then((value) => answer(id, true, value), (error) => answer(id, false, message(error)));
  };
  const listen = () => window.addEventListener('__shell_call', onCall, true);
  listen();
  new MutationObserver(listen).observe(document, { childList: true });
})();)JS";

std::string json_string(std::string_view text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

// The relay of the window labelled `label`: the rules of the remote pages it may serve, in the canonical form the
// engine gives origins.
std::string relay_script(const HostSettings& settings, std::string_view label) {
    std::string hosts;
    for (const RemoteAccess& rule : settings.remote_access) {
        if (std::find(rule.windows.begin(), rule.windows.end(), label) == rule.windows.end()) continue;
        const std::string host = canonical_host(rule.host);
        if (host.empty()) continue;
        std::string schemes;
        for (const std::string& scheme : rule.schemes) {
            std::string lower = scheme;
            for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
            schemes += (schemes.empty() ? "" : ",") + json_string(lower);
        }
        hosts += (hosts.empty() ? "" : ",") + std::string("{\"host\":") + json_string(host) + ",\"schemes\":[" +
                 schemes + "]}";
    }
    return std::string(relay_head) + "{\"app\":" + json_string(app_scheme) + ",\"hosts\":[" + hosts + "]}" + relay_body;
}

// ---- transfers in pieces ----

// What the UI process holds of calls and answers in transit, at most.
constexpr std::size_t max_held = 512 * 1024 * 1024;
// Parts of one upload: the argument text and one per byte buffer.
constexpr std::size_t max_parts = 4096;

// Appends the bytes of base64 text made of whole quads (every piece the relay sends is); returns how many.
std::size_t append_base64(std::vector<std::uint8_t>& bytes, std::string_view text) {
    const std::size_t start = bytes.size();
    bytes.resize(start + text.size() / 4 * 3 + 3);
    gint state = 0;
    guint save = 0;
    bytes.resize(start + g_base64_decode_step(text.data(), text.size(), bytes.data() + start, &state, &save));
    return bytes.size() - start;
}

std::size_t size_of(const std::vector<std::vector<std::uint8_t>>& buffers) {
    std::size_t size = 0;
    for (const auto& buffer : buffers) size += buffer.size();
    return size;
}

}  // namespace

namespace bridge {

void Transfers::make_room() {
    while (held_ > max_held) {
        auto upload = std::min_element(uploads_.begin(), uploads_.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        auto download = std::min_element(downloads_.begin(), downloads_.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        const bool take_upload =
            upload != uploads_.end() && (download == downloads_.end() || upload->second.order < download->second.order);
        if (take_upload) {
            held_ -= upload->second.args.size() + size_of(upload->second.buffers);
            uploads_.erase(upload);
        } else if (download != downloads_.end()) {
            for (const std::string& piece : download->second.pieces) held_ -= piece.size();
            downloads_.erase(download);
        } else {
            break;
        }
    }
}

Result<> Transfers::add_upload(const std::string& id, std::size_t part, std::size_t seq, std::string_view text) {
    if (part >= max_parts) return fail("malformed bridge message");
    std::lock_guard lock(mutex_);
    // Pieces come in order; one that does not follow the last (its upload was dropped meanwhile) fails the call.
    auto it = uploads_.find(id);
    if (it == uploads_.end() && seq == 0) {
        it = uploads_.emplace(id, Upload{}).first;
        it->second.order = next_++;
    }
    if (it == uploads_.end() || it->second.pieces != seq) return fail("the call's data was not received in full");
    Upload& upload = it->second;
    ++upload.pieces;
    if (part == 0) {
        upload.args.append(text);
        held_ += text.size();
    } else {
        if (upload.buffers.size() < part) upload.buffers.resize(part);
        held_ += append_base64(upload.buffers[part - 1], text);
    }
    make_room();
    return {};
}

Result<std::pair<std::string, std::vector<std::vector<std::uint8_t>>>> Transfers::take_upload(const std::string& id,
                                                                                              std::size_t parts) {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || parts == 0 || parts > max_parts || it->second.buffers.size() > parts - 1)
        return fail("the call's data was not received in full");
    Upload upload = std::move(it->second);
    uploads_.erase(it);
    held_ -= upload.args.size() + size_of(upload.buffers);
    upload.buffers.resize(parts - 1);
    return std::pair{std::move(upload.args), std::move(upload.buffers)};
}

std::pair<std::string, std::size_t> Transfers::add_download(const std::string& json) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < json.size();) {
        std::size_t end = std::min(json.size(), at + piece);
        // Whole characters in every piece: each becomes a script string of its own.
        while (end < json.size() && end > at + 4 && (static_cast<unsigned char>(json[end]) & 0xC0) == 0x80) --end;
        pieces.emplace_back(json, at, end - at);
        at = end;
    }
    return hold(std::move(pieces));
}

std::pair<std::string, std::size_t> Transfers::add_download(const std::vector<std::uint8_t>& bytes) {
    // Three bytes make four characters: whole groups per piece, so each piece decodes by itself.
    constexpr std::size_t bytes_per_piece = piece / 4 * 3;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += bytes_per_piece) {
        gchar* encoded = g_base64_encode(bytes.data() + at, std::min(bytes_per_piece, bytes.size() - at));
        pieces.emplace_back(encoded);
        g_free(encoded);
    }
    return hold(std::move(pieces));
}

std::pair<std::string, std::size_t> Transfers::hold(std::vector<std::string> pieces) {
    gchar* uuid = g_uuid_string_random();
    std::string id = uuid;
    g_free(uuid);
    const std::size_t parts = pieces.size();
    std::lock_guard lock(mutex_);
    Download& download = downloads_[id];
    download.order = next_++;
    for (const std::string& text : pieces) held_ += text.size();
    download.pieces = std::move(pieces);
    make_room();
    return {std::move(id), parts};
}

Result<std::string> Transfers::take_piece(const std::string& id, std::size_t index) {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(id);
    if (it == downloads_.end() || index >= it->second.pieces.size()) return fail("the answer is no longer held");
    std::string piece = std::move(it->second.pieces[index]);
    held_ -= piece.size();
    if (index + 1 == it->second.pieces.size()) downloads_.erase(it);
    return piece;
}

}  // namespace bridge

namespace {

// ---- built-in host functions ----

// Reading a whole file into memory, and sending it to the page, is bounded.
constexpr std::size_t max_read_size = 64 * 1024 * 1024;

struct Call {
    std::shared_ptr<detail::WindowCore> core;
    App::Impl* app;
    BuiltinCall args;
    Responder responder;
};

void open_external(const Call& call) {
    const std::string& url = call.args.url;
    // The scheme alone decides, read as the engine reads addresses: a stray "%" or a non-UTF-8 escape elsewhere in
    // the address is no reason to refuse it.
    const char* peeked = url.find('\0') == std::string::npos ? g_uri_peek_scheme(url.c_str()) : nullptr;
    const std::string scheme = peeked ? peeked : "";  // lower case
    // Only addresses a browser or mail/phone handler should get; never local files or scripts.
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")
        return call.responder.reject("refusing to open `" + url + "`: only http, https, mailto and tel addresses");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return call.responder.reject("could not open `" + url + "`: " + message);
    }
    call.responder.resolve();
}

void start_dragging(const Call& call) {
    detail::WindowCore& core = *call.core;
    // A drag refers to a press that is still held; a late request after the release would grab the pointer.
    if (!core.window || !core.button_held) return call.responder.resolve();
    gtk_window_begin_move_drag(core.window, static_cast<int>(core.button), core.press_x_root, core.press_y_root,
                               core.press_time);
    core.button_held = false;
    call.responder.resolve();
}

// ---- file functions, confined to the configured scope ----

// The path as it really is on disk: absolute, without "." or "..", symbolic links resolved (also in the name
// itself when it exists), so no spelling of a path reaches outside the scope.
std::optional<std::filesystem::path> resolve_path(const std::string& text) {
    std::filesystem::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    // A link whose target does not exist yet is left unresolved, yet writing through it would create that target
    // wherever it points.
    std::filesystem::path prefix;
    for (const auto& part : resolved) {
        prefix /= part;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(prefix, ec))) return std::nullopt;
    }
    return resolved;
}

std::filesystem::path real_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(folder, ec);
    return ec ? folder : real;
}

// Files are opened without following a link in their name, so a link put in place after the scope check cannot
// lead out of the scope. Returns errno of a failure, or EFBIG for a file over `limit`, which is checked before
// anything is read.
int read_all(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) > limit) {
        const int error = errno;
        ::close(fd);
        return static_cast<std::uint64_t>(status.st_size) > limit ? EFBIG : error;
    }
    out.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n == 0 ? 0 : errno;
            ::close(fd);
            return error;
        }
        // A file that grows while it is read is held to the same bound.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return EFBIG;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

std::optional<std::filesystem::path> scoped_path(const Call& call) {
    const HostSettings& settings = call.app->context.settings;
    if (!settings.host_functions || !settings.fs_functions) {
        call.responder.reject("file functions are disabled");
        return std::nullopt;
    }
    const std::string& text = call.args.path;
    auto resolved = text.find('\0') == std::string::npos ? resolve_path(text) : std::nullopt;
    if (resolved) {
        const App app(std::const_pointer_cast<App::Impl>(call.app->shared_from_this()));
        const ScopeFolders folders{real_folder(app.download_dir()), real_folder(g_get_home_dir())};
        if (in_file_scope(settings.fs_scope, folders, *resolved)) return resolved;
    }
    call.responder.reject("path not allowed by the file scope: " + text);
    return std::nullopt;
}

// Runs on a worker thread: a file function may wait on the disk for as long as it likes without the window waiting.
void file_function(const Call& call) {
    auto path = scoped_path(call);
    if (!path) return;
    auto os_error = [&](const char* what, int error) {
        call.responder.reject(std::string(what) + " `" + path->string() + "`: " + std::strerror(error));
    };
    switch (call.args.function) {
        case Builtin::exists: {
            std::error_code ec;
            return call.responder.resolve(std::filesystem::exists(*path, ec) ? "true" : "false");
        }
        case Builtin::read_text_file:
        case Builtin::read_file: {
            std::vector<std::uint8_t> bytes;
            if (const int error = read_all(*path, max_read_size, bytes); error == EFBIG)
                return call.responder.reject("cannot read `" + path->string() + "`: the file is larger than " +
                                             std::to_string(max_read_size / (1024 * 1024)) + " MiB");
            else if (error != 0)
                return os_error("cannot read", error);
            if (call.args.function == Builtin::read_file) return call.responder.resolve_bytes(std::move(bytes));
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!g_utf8_validate_len(text.data(), text.size(), nullptr))
                return call.responder.reject("cannot read `" + path->string() + "` as text: it is not UTF-8");
            return call.responder.resolve(json_string(text));
        }
        case Builtin::write_text_file:
        case Builtin::write_file:
            if (!replace_file_contents(*path, std::span(reinterpret_cast<const char*>(call.args.contents.data()),
                                                        call.args.contents.size())))
                return os_error("cannot write", errno);
            return call.responder.resolve();
        default:
            return call.responder.reject("not a file function");
    }
}

void dispatch_builtin(Call call) {
    if (!call.app->context.settings.host_functions) return call.responder.reject("host functions are disabled");
    switch (call.args.function) {
        case Builtin::start_dragging:
            return start_dragging(call);
        case Builtin::is_fullscreen:
            return call.responder.resolve(call.core->fullscreen ? "true" : "false");
        case Builtin::set_fullscreen:
            if (call.core->window) {
                if (call.args.fullscreen)
                    gtk_window_fullscreen(call.core->window);
                else
                    gtk_window_unfullscreen(call.core->window);
            }
            return call.responder.resolve();
        case Builtin::open_external:
            return open_external(call);
        default: {
            // Copyable for the task queue; the call itself moves once.
            auto shared = std::make_shared<Call>(std::move(call));
            spawn([shared] { file_function(*shared); });
        }
    }
}

struct HandlerData {
    App::Impl* app;
    std::shared_ptr<detail::WindowCore> core;
};

// A string property of the message; nullopt when missing or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    auto held = GRef<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    JSCValue* value = held.get();
    std::optional<std::string> out;
    if (value && jsc_value_is_string(value)) {
        // As bytes with their length: a NUL inside the text must not cut it short.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        out.emplace(data ? data : "", size);
        g_bytes_unref(bytes);
    }
    return out;
}

// A whole number property of the message; a value no index can have when missing or not one.
std::size_t index_property(JSCValue* object, const char* name) {
    auto held = GRef<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    JSCValue* value = held.get();
    std::size_t out = std::numeric_limits<std::size_t>::max();
    if (value && jsc_value_is_number(value)) {
        const double number = jsc_value_to_double(value);
        if (number >= 0 && number <= 1e9 && number == static_cast<double>(static_cast<std::size_t>(number)))
            out = static_cast<std::size_t>(number);
    }
    return out;
}

// The call's byte buffers. Each item of the message's list is base64 text, null for the next buffer sent ahead in
// pieces (`uploaded`), or {received: id} for a receipt of the intake, which must belong to `window`. Without a list,
// the buffers sent ahead are all there is.
Result<std::vector<std::vector<std::uint8_t>>> read_buffers(JSCValue* message,
                                                            std::vector<std::vector<std::uint8_t>> uploaded,
                                                            bridge::Intake* intake, const void* window) {
    auto held = GRef<JSCValue>::adopt(jsc_value_object_get_property(message, "buffers"));
    JSCValue* list = held.get();
    if (!list || jsc_value_is_undefined(list)) return uploaded;
    if (!jsc_value_is_array(list)) return fail("malformed bridge message");
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t next_uploaded = 0;
    const double count =
        jsc_value_to_double(GRef<JSCValue>::adopt(jsc_value_object_get_property(list, "length")).get());
    for (guint i = 0; i < count; ++i) {
        auto held_item = GRef<JSCValue>::adopt(jsc_value_object_get_property_at_index(list, i));
        JSCValue* item = held_item.get();
        if (jsc_value_is_string(item)) {
            GBytes* text = jsc_value_to_string_as_bytes(item);
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
            append_base64(out.emplace_back(), std::string_view(data ? data : "", size));
            g_bytes_unref(text);
        } else if (jsc_value_is_null(item)) {
            if (next_uploaded >= uploaded.size()) return fail("malformed bridge message");
            out.push_back(std::move(uploaded[next_uploaded++]));
        } else if (auto id = jsc_value_is_object(item) ? string_property(item, "received") : std::nullopt) {
            if (!intake) return fail("the call's data was not received in full");
            auto bytes = intake->take(*id, window);
            if (!bytes) return std::unexpected(bytes.error());
            out.push_back(std::move(*bytes));
        } else {
            return fail("malformed bridge message");
        }
    }
    if (next_uploaded != uploaded.size()) return fail("malformed bridge message");
    return out;
}

// Lets go, when the call is over, of the intake's receipts its message names; those the call took are gone already.
class ReceiptsOfCall {
  public:
    ReceiptsOfCall(bridge::Intake* intake, const void* window, JSCValue* message) : intake_(intake), window_(window) {
        auto list = GRef<JSCValue>::adopt(jsc_value_object_get_property(message, "buffers"));
        if (!intake_ || !list.get() || !jsc_value_is_array(list.get())) return;
        const double count =
            jsc_value_to_double(GRef<JSCValue>::adopt(jsc_value_object_get_property(list.get(), "length")).get());
        for (guint i = 0; i < count; ++i) {
            auto item = GRef<JSCValue>::adopt(jsc_value_object_get_property_at_index(list.get(), i));
            if (!jsc_value_is_object(item.get())) continue;
            if (auto id = string_property(item.get(), "received")) ids_.push_back(std::move(*id));
        }
    }
    ~ReceiptsOfCall() {
        for (const std::string& id : ids_) intake_->release(id, window_);
    }
    ReceiptsOfCall(const ReceiptsOfCall&) = delete;
    ReceiptsOfCall& operator=(const ReceiptsOfCall&) = delete;

  private:
    bridge::Intake* intake_;
    const void* window_;
    std::vector<std::string> ids_;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& handler = *static_cast<HandlerData*>(data);
    auto state = std::make_shared<Responder::State>();
    state->context = GRef<JSCContext>::ref(jsc_value_get_context(value));
    state->reply = webkit_script_message_reply_ref(reply);
    state->app = handler.app->weak_from_this();
    Responder responder(state);

    // The small parts first: a call that may not be made is refused before its arguments are even looked at.
    std::optional<std::string> origin, url;
    if (jsc_value_is_object(value)) {
        origin = string_property(value, "origin");
        url = string_property(value, "url");
    }
    if (!origin || !url) {
        responder.reject("malformed bridge message");
        return TRUE;
    }

    // The access rule, decided from facts the page cannot forge: which window this web view is, and the origin of
    // the frame the relay runs in.
    const BridgeAccess access = bridge_access(handler.app->context.settings, handler.core->label, *origin);
    if (!access.allowed) {
        responder.reject("the page " + *url + " may not use the host bridge");
        return TRUE;
    }
    bridge::Transfers& transfers = handler.app->transfers;
    // A piece of an answer, or of a call still to come.
    if (auto pull = string_property(value, "pull")) {
        auto piece = transfers.take_piece(*pull, index_property(value, "index"));
        if (piece)
            responder.resolve(std::move(*piece));
        else
            responder.reject(std::move(piece.error().message));
        return TRUE;
    }
    // A receipt for a large buffer the relay is about to send to the intake, or one it gave up on.
    if (auto released = string_property(value, "release")) {
        if (handler.app->intake) handler.app->intake->release(*released, handler.core.get());
        responder.resolve();
        return TRUE;
    }
    if (jsc_value_object_has_property(value, "receive")) {
        const std::size_t size = index_property(value, "receive");
        const std::size_t slice = index_property(value, "slice");
        auto opened = handler.app->intake ? handler.app->intake->open({handler.core.get(), *origin, size, slice})
                                          : Result<bridge::Intake::Opened>(fail("the intake is not available"));
        if (opened)
            responder.resolve("{\"id\":" + json_string(opened->id) + ",\"address\":" + json_string(opened->address) +
                              "}");
        else
            responder.reject(std::move(opened.error().message));
        return TRUE;
    }
    if (auto upload = string_property(value, "upload"); upload && jsc_value_object_has_property(value, "text")) {
        auto text = string_property(value, "text");
        auto added =
            text ? transfers.add_upload(*upload, index_property(value, "part"), index_property(value, "seq"), *text)
                 : Result<>(fail("malformed bridge message"));
        if (added)
            responder.resolve();
        else
            responder.reject(std::move(added.error().message));
        return TRUE;
    }
    const std::optional<std::string> command = string_property(value, "command");
    if (!command) {
        responder.reject("malformed bridge message");
        return TRUE;
    }
    // Receipts the call names that it does not take (it is refused, or it fails on the way) are let go with it.
    ReceiptsOfCall receipts{handler.app->intake.get(), handler.core.get(), value};
    if (command->starts_with("plugin:") && !access.plugins) {
        responder.reject("plugin commands are not available to " + *url);
        return TRUE;
    }
    std::string args;
    std::vector<std::vector<std::uint8_t>> uploaded;
    if (auto upload = string_property(value, "upload")) {
        auto taken = handler.app->transfers.take_upload(*upload, index_property(value, "parts"));
        if (!taken) {
            responder.reject(std::move(taken.error().message));
            return TRUE;
        }
        std::tie(args, uploaded) = std::move(*taken);
    } else {
        auto text = string_property(value, "args");
        if (!text) {
            responder.reject("malformed bridge message");
            return TRUE;
        }
        args = std::move(*text);
    }
    auto read = read_buffers(value, std::move(uploaded), handler.app->intake.get(), handler.core.get());
    if (!read) {
        responder.reject(std::move(read.error().message));
        return TRUE;
    }
    std::vector<std::vector<std::uint8_t>> buffers = std::move(*read);
    if (is_builtin_command(*command)) {
        auto call = read_builtin_call(*command, args, buffers);
        if (!call) {
            responder.reject(std::move(call.error().message));
            return TRUE;
        }
        dispatch_builtin(Call{handler.core, handler.app, std::move(*call), responder});
        return TRUE;
    }
    if (!handler.app->invoke_handler) {
        responder.reject("command " + *command + " not found");
        return TRUE;
    }
    handler.app->invoke_handler(handler.app->handle(), Invocation{*command, std::move(args), std::move(buffers),
                                                                  Window(handler.core), *url, std::move(responder)});
    return TRUE;
}

}  // namespace

// ---- Responder ----

void Responder::State::settle(bool ok, std::string text, std::optional<std::vector<std::uint8_t>> bytes) {
    if (settled.exchange(true)) return;
    auto app = this->app.lock();
    if (!app) return;
    // Encoded and cut on the thread that answers, not on the main thread. Large answers wait in pieces that the
    // relay fetches one by one.
    const bool binary = bytes.has_value();
    const std::size_t size = binary ? bytes->size() : text.size();
    std::optional<std::pair<std::string, std::size_t>> held;
    // A message carries at most one piece: text of that size, or bytes whose base64 text is that size.
    if (ok && size > (binary ? bridge::Transfers::piece / 4 * 3 : bridge::Transfers::piece)) {
        held = binary ? app->transfers.add_download(*bytes) : app->transfers.add_download(text);
        text.clear();
    } else if (binary) {
        gchar* encoded = g_base64_encode(bytes->data(), bytes->size());
        text = encoded;
        g_free(encoded);
    }
    bytes.reset();
    // Replies belong to the main thread; keep this state alive until it has answered.
    WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
    // Only the main thread may drop the last reference to the JavaScript context.
    GRef<JSCContext> ctx = std::move(context);
    auto posted = app->post([r, ctx = std::move(ctx), ok, binary, size, held, text = std::move(text)] {
        JSCContext* context = ctx.get();
        auto string = [&](std::string_view bytes) {
            GBytes* data = g_bytes_new_static(bytes.data(), bytes.size());
            JSCValue* value = jsc_value_new_string_from_bytes(context, data);
            g_bytes_unref(data);
            return value;
        };
        auto set = [](JSCValue* object, const char* name, JSCValue* value) {
            jsc_value_object_set_property(object, name, GRef<JSCValue>::adopt(value).get());
        };
        if (!ok) {
            webkit_script_message_reply_return_error_message(r, text.c_str());
        } else if (held || binary) {
            // {pull, parts, size, binary}: the relay fetches the pieces. {base64}: the relay decodes the bytes.
            auto reply = GRef<JSCValue>::adopt(jsc_value_new_object(context, nullptr, nullptr));
            JSCValue* object = reply.get();
            if (held) {
                set(object, "pull", string(held->first));
                set(object, "parts", jsc_value_new_number(context, static_cast<double>(held->second)));
                set(object, "size", jsc_value_new_number(context, static_cast<double>(size)));
                set(object, "binary", jsc_value_new_boolean(context, binary));
            } else {
                set(object, "base64", string(text));
            }
            webkit_script_message_reply_return_value(r, object);
        } else {
            webkit_script_message_reply_return_value(r, GRef<JSCValue>::adopt(string(text)).get());
        }
        webkit_script_message_reply_unref(r);
    });
    if (!posted) {
        // The loop has ended; the page is going away with it. The reply is leaked rather than touched off-thread.
    }
}

Responder::State::~State() {
    if (!settled.load() && reply) {
        // A command that dropped its responder without answering still settles the page's promise.
        settle(false, "the command ended without a result");
    }
}

void Responder::resolve(std::string json) const {
    state_->settle(true, std::move(json));
}
void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
    state_->settle(true, {}, std::move(bytes));
}
void Responder::reject(std::string message) const {
    state_->settle(false, std::move(message));
}

// ---- installation ----

namespace bridge {

void install(App::Impl& app, const std::shared_ptr<detail::WindowCore>& core, WebKitUserContentManager* manager) {
    if (!app.context.settings.bridge_global) return;
    WebKitUserScript* host = webkit_user_script_new(host_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, host);
    webkit_user_script_unref(host);
    const std::string relay_source = relay_script(app.context.settings, core->label);
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);

    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, world);
    g_signal_connect_data(
        manager, "script-message-with-reply-received::shell", G_CALLBACK(on_message), new HandlerData{&app, core},
        [](gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }, GConnectFlags(0));
}

}  // namespace bridge

}  // namespace shell
