#include "mcp/tools.h"

#include <map>

#include "core/dispatcher.h"

namespace vantor::mcp {
namespace {

// Members shared by several schemas, spliced into the texts below.
#define POINT_PROPS(what)                                                                                   \
  R"j("x": {"type": "number", "description": "X of )j" what R"j( in global desktop coordinates (see displays)"}, )j" \
  R"j("y": {"type": "number", "description": "Y of )j" what R"j( in global desktop coordinates"})j"
#define BUTTON_PROP \
  R"j("button": {"type": "string", "enum": ["left", "right", "middle"], "default": "left", "description": "Mouse button"})j"
#define MODIFIERS_PROP                                                                               \
  R"j("modifiers": {"type": "array", "items": {"type": "string", "enum": ["ctrl", "alt", "shift", "cmd", "fn"]}, )j" \
  R"j("description": "Modifier keys held during the action; cmd is the Super (Windows) key"})j"
#define APP_PROPS(what)                                                                                          \
  R"j("bundleId": {"type": "string", "description": "Application id of )j" what R"j( (its desktop entry's name)"}, )j" \
  R"j("name": {"type": "string", "description": "Name of )j" what R"j(, without regard to case; a prefix will do"}, )j" \
  R"j("app": {"type": "string", "description": "Same as name"})j"
// Where an application is found: resolve_app and open_app.
#define APP_LOCATION                                                                                              \
  R"j({"type": "object", "additionalProperties": false, "properties": {)j"                                        \
  R"j("path": {"type": "string", "description": "Path of the application's desktop entry or program"}, )j" APP_PROPS( \
      "the application") R"j(}})j"
#define NO_ARGUMENTS R"j({"type": "object", "properties": {}, "additionalProperties": false})j"

// Keyed by the agent command each tool runs; a tool's arguments are that
// command's parameters, with the agent's own defaults.
const Tool kTools[] = {
    {"permissions", "Permissions", false,
     "Reports whether the agent may read the accessibility tree (accessibility), capture the screen "
     "(screenRecording) and post input (postEvents). Check it when a tool fails with code permission.",
     NO_ARGUMENTS},
    {"request_permission", "Request permission", false,
     "Asks the desktop to grant a permission the agent lacks (kind accessibility, the default, or "
     "screenRecording) and answers whether it is granted now.",
     R"j({"type": "object", "additionalProperties": false, "properties": {
        "kind": {"type": "string", "enum": ["accessibility", "screenRecording"], "default": "accessibility",
                 "description": "The permission to ask for"}}})j"},
    {"displays", "Displays", false,
     "Lists the displays: id, bounds in global desktop coordinates (x, y, width, height), scale, size in "
     "pixels, whether it is the primary display, and its name. Every coordinate other tools take or "
     "report is in this space.",
     NO_ARGUMENTS},
    {"cursor", "Pointer position", false, "Reports where the mouse pointer is (x, y in global desktop coordinates).",
     NO_ARGUMENTS},
    {"frontmost", "Frontmost application", false,
     "Reports the application that has the focus (name, bundleId, pid), its main window and its focused "
     "window's title and bounds; app is null when no application has the focus.",
     NO_ARGUMENTS},
    {"apps", "Running applications", false,
     "Lists the running applications that have windows: name, bundleId, pid, whether active and hidden.",
     NO_ARGUMENTS},
    {"windows", "Windows", false,
     "Lists the windows on screen, front to back: windowId, pid, app, title, layer, bounds and bundleId.",
     R"j({"type": "object", "additionalProperties": false, "properties": {
        "limit": {"type": "integer", "default": 80, "description": "At most this many windows"}}})j"},
    {"window_at", "Window at a point", false,
     "Reports the front-most window under a point (null when there is none), skipping invisible windows, "
     "full-screen overlays and the windows listed in ignoreWindowIds.",
     R"j({"type": "object", "additionalProperties": false, "required": ["x", "y"], "properties": {)j" POINT_PROPS(
         "the point") R"j(,
        "ignoreWindowIds": {"type": "array", "items": {"type": "integer"}, "description": "Window ids to look through"}}})j"},
    {"resolve_app", "Find an application", false,
     "Finds an installed application by path, bundleId or name without starting it: its path, bundleId, "
     "name, whether it runs and its pid.",
     APP_LOCATION},
    {"open_app", "Open an application", true,
     "Starts an application (by path, bundleId or name), or brings it to the front when it already runs, "
     "and waits up to 15 s for it. Answers its name, bundleId, pid and whether it is frontmost.",
     APP_LOCATION},
    {"mouse_move", "Move the pointer", false,
     "Moves the mouse pointer to a point, gliding over durationMs unless smooth is false. Presses nothing. "
     "Answers the pointer's position.",
     R"j({"type": "object", "additionalProperties": false, "required": ["x", "y"], "properties": {)j" POINT_PROPS(
         "the target") R"j(,
        "smooth": {"type": "boolean", "default": true, "description": "Glide there rather than jump"},
        "durationMs": {"type": "number", "default": 120, "description": "How long the glide takes, in milliseconds"}}})j"},
    {"click", "Click", true,
     "Moves the pointer to a point and clicks there: one, two or three clicks of a button, with modifier "
     "keys held if asked. Answers the pointer's position.",
     R"j({"type": "object", "additionalProperties": false, "required": ["x", "y"], "properties": {)j" POINT_PROPS(
         "the click") R"j(,)j" BUTTON_PROP R"j(,
        "count": {"type": "integer", "default": 1, "description": "1 for a click, 2 for a double click, 3 for a triple click"},)j" MODIFIERS_PROP R"j(,
        "moveMs": {"type": "number", "default": 90, "description": "How long the pointer glides to the point, in milliseconds"}}})j"},
    {"mouse_down", "Press a mouse button", true,
     "Presses a mouse button and keeps it down (at a point, or where the pointer is) until mouse_up. A "
     "cancel or the end of the session releases it.",
     R"j({"type": "object", "additionalProperties": false, "properties": {)j" POINT_PROPS(
         "the press (default: where the pointer is)") R"j(,)j" BUTTON_PROP R"j(}})j"},
    {"mouse_up", "Release a mouse button", true,
     "Releases a mouse button (at a point, or where the pointer is), typically one mouse_down pressed.",
     R"j({"type": "object", "additionalProperties": false, "properties": {)j" POINT_PROPS(
         "the release (default: where the pointer is)") R"j(,)j" BUTTON_PROP R"j(}})j"},
    {"drag", "Drag", true,
     "Presses a button at the first point of a path, moves through the other points over durationMs and "
     "releases it at the last one.",
     R"j({"type": "object", "additionalProperties": false, "required": ["path"], "properties": {
        "path": {"type": "array", "minItems": 2, "description": "Points in global desktop coordinates, as [x, y] or {x, y}",
                 "items": {"anyOf": [{"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2},
                                     {"type": "object", "required": ["x", "y"],
                                      "properties": {"x": {"type": "number"}, "y": {"type": "number"}}}]}},)j" BUTTON_PROP
     R"j(,)j" MODIFIERS_PROP R"j(,
        "holdMs": {"type": "number", "default": 80, "description": "Pause after the press, before moving, in milliseconds"},
        "durationMs": {"type": "number", "default": 500, "description": "How long the move along the path takes, in milliseconds"}}})j"},
    {"scroll", "Scroll", true,
     "Scrolls by dx, dy (positive dy scrolls down, positive dx right), in lines (at most 50) or pixels, at "
     "a point or where the pointer is.",
     R"j({"type": "object", "additionalProperties": false, "properties": {
        "dx": {"type": "number", "default": 0, "description": "Horizontal amount; positive scrolls right"},
        "dy": {"type": "number", "default": 0, "description": "Vertical amount; positive scrolls down"},
        "unit": {"type": "string", "enum": ["line", "pixel"], "default": "line", "description": "What dx and dy count"},)j" POINT_PROPS(
         "the place to scroll (default: where the pointer is)") R"j(}})j"},
    {"key", "Press a key", true,
     "Presses and releases one key, with modifiers held if asked. keyCode is a US-layout virtual key code: "
     "Return 36, Tab 48, Space 49, Backspace 51, Escape 53, Delete 117, Home 115, End 119, Page Up 116, "
     "Page Down 121, Left 123, Right 124, Down 125, Up 126, F1 122, F2 120, F3 99, F4 118, F5 96; letters "
     "a 0, s 1, d 2, f 3, h 4, g 5, z 6, x 7, c 8, v 9, b 11, q 12, w 13, e 14, r 15, y 16, t 17, o 31, "
     "u 32, i 34, p 35, l 37, j 38, k 40, n 45, m 46. To enter text use type.",
     R"j({"type": "object", "additionalProperties": false, "required": ["keyCode"], "properties": {
        "keyCode": {"type": "integer", "description": "Virtual key code, 0 to 127"},)j" MODIFIERS_PROP R"j(,
        "repeat": {"type": "integer", "default": 1, "description": "How many times to press it (at most 50)"},
        "holdMs": {"type": "number", "default": 0, "description": "How long the key stays down, in milliseconds (at most 10000)"}}})j"},
    {"type", "Type text", true,
     "Types text into the focused element as the keyboard would, whatever the layout; line feeds press "
     "Return and tabs press Tab. At most 20000 characters. Answers how many characters were typed.",
     R"j({"type": "object", "additionalProperties": false, "required": ["text"], "properties": {
        "text": {"type": "string", "description": "The text to type"},
        "chunk": {"type": "integer", "default": 12, "description": "Characters sent per key event (2 to 20)"},
        "delayMs": {"type": "number", "default": 10, "description": "Pause after each chunk, in milliseconds (0 to 200)"}}})j"},
    {"screenshot", "Screenshot", false,
     "Captures a display or a region of it. The image comes as an image content block (JPEG unless png is "
     "asked for), its long edge at most maxLongSide pixels (1456 unless asked otherwise); structuredContent "
     "gives its width and height, the region captured and the scale from desktop coordinates to image "
     "pixels, without repeating the image. A result must stay under 1 MB: when it would not, the server "
     "captures again at a lower JPEG quality (0.55), then at a smaller size, until it fits. With ocr, the "
     "text read on screen comes back too, in structuredContent.ocr.",
     R"j({"type": "object", "additionalProperties": false, "properties": {
        "display": {"type": ["string", "integer"], "description": "Display id from the displays tool (default: the primary display)"},
        "region": {"type": "object", "required": ["x", "y", "width", "height"], "description": "Part of the desktop to capture, in global desktop coordinates",
                   "properties": {"x": {"type": "number"}, "y": {"type": "number"}, "width": {"type": "number"}, "height": {"type": "number"}}},
        "format": {"type": "string", "enum": ["jpeg", "png"], "default": "jpeg", "description": "Image format"},
        "quality": {"type": "number", "default": 0.8, "description": "JPEG quality from 0 to 1"},
        "maxLongSide": {"type": "integer", "default": 1456, "description": "Scale the image down so its long edge has at most this many pixels"},
        "excludePids": {"type": "array", "items": {"type": "integer"}, "description": "Leave the windows of these processes out of the picture"},
        "thumbLongSide": {"type": "integer", "description": "Also send a small JPEG of this long edge, as a second image block"},
        "savePath": {"type": "string", "description": "Write the image to this file instead of sending it"},
        "ocr": {"type": "boolean", "default": false, "description": "Also read the text on screen"},
        "ocrRegion": {"type": "object", "required": ["x", "y", "width", "height"], "description": "Read text only here, in global desktop coordinates",
                      "properties": {"x": {"type": "number"}, "y": {"type": "number"}, "width": {"type": "number"}, "height": {"type": "number"}}},
        "ocrFast": {"type": "boolean", "default": false, "description": "Read faster and less accurately"}}})j"},
    {"ax_snapshot", "Accessibility snapshot", false,
     "Reads an application's user interface through the accessibility tree, starting at its focused window "
     "and any open menus: a flat list of nodes with ref, role, title, value, states, frame (desktop "
     "coordinates), actions, depth and parent index. Pass a node's ref to ax_act to operate it; refs "
     "expire after a few newer snapshots. Targets the frontmost application unless pid, bundleId or name "
     "is given. truncated says a bound (maxNodes, maxDepth, timeoutMs) stopped the walk. A snapshot "
     "whose result would pass 1 MB fails: ask for fewer maxNodes.",
     R"j({"type": "object", "additionalProperties": false, "properties": {
        "pid": {"type": "integer", "description": "Process id of the application to read"},)j" APP_PROPS("the application to read") R"j(,
        "maxNodes": {"type": "integer", "default": 600, "description": "At most this many nodes (10 to 5000)"},
        "maxDepth": {"type": "integer", "default": 40, "description": "At most this deep (2 to 80)"},
        "timeoutMs": {"type": "integer", "default": 1500, "description": "Time budget in milliseconds (100 to 10000)"},
        "offscreenCap": {"type": "integer", "default": 120, "description": "At most this many elements outside every display (0 to 1000)"},
        "menuBar": {"type": "boolean", "default": false, "description": "Include the menu bar"}}})j"},
    {"ax_focused", "Focused element", false,
     "Reports the element that has the keyboard focus, in whichever application, as a node with a ref for "
     "ax_act, and its pid; element is null when nothing has the focus.",
     NO_ARGUMENTS},
    {"ax_at", "Element at a point", false,
     "Reports the accessibility element under a point as a node with a ref for ax_act, its pid and a "
     "label taken from it or its nearest labelled ancestor.",
     R"j({"type": "object", "additionalProperties": false, "required": ["x", "y"], "properties": {)j" POINT_PROPS(
         "the point") R"j(}})j"},
    {"ax_act", "Act on an element", true,
     "Operates an element found by ax_snapshot, ax_focused or ax_at: press, show_menu, confirm, pick, "
     "increment, decrement, raise, scroll_to_visible, focus, set_value (with value; never for password "
     "fields), or frame (only reads its frame). Answers the element's frame and, after set_value, the value "
     "read back. A ref that expired answers not_found: observe again.",
     R"j({"type": "object", "additionalProperties": false, "required": ["ref", "action"], "properties": {
        "ref": {"type": "string", "description": "An element's ref from an observation"},
        "action": {"type": "string", "enum": ["press", "show_menu", "confirm", "pick", "increment", "decrement", "raise",
                   "scroll_to_visible", "focus", "set_value", "frame"], "description": "What to do"},
        "value": {"type": "string", "description": "The text to set, for set_value"}}})j"},
};

// Commands of the agent that are no tools, and why.
const Exclusion kExclusions[] = {
    {"hello", "the handshake of the plain protocol; initialize and ping do its work here"},
    {"activate", "the same command as open_app under another name; one tool spares the choice"},
    {"cancel", "the reader's own request, not a command; notifications/cancelled does what it does"},
};

#undef POINT_PROPS
#undef BUTTON_PROP
#undef MODIFIERS_PROP
#undef APP_PROPS
#undef APP_LOCATION
#undef NO_ARGUMENTS

const std::map<std::string, Json>& parsedSchemas() {
  static const std::map<std::string, Json> schemas = [] {
    std::map<std::string, Json> m;
    for (const Tool& t : kTools) m[t.name] = Json::parse(t.inputSchema);
    return m;
  }();
  return schemas;
}

}  // namespace

std::span<const Tool> tools() { return kTools; }
std::span<const Exclusion> exclusions() { return kExclusions; }

const Tool* findTool(const std::string& name) {
  for (const Tool& t : kTools)
    if (name == t.name) return &t;
  return nullptr;
}

const Json& inputSchema(const Tool& tool) { return parsedSchemas().at(tool.name); }

const Json& toolList() {
  static const Json list = [] {
    Json all = Json::array();
    for (const Tool& t : kTools) {
      const bool readOnly = isReadOnlyCommand(t.name);
      all.push_back(Json{{"name", t.name},
                         {"title", t.title},
                         {"description", t.description},
                         {"inputSchema", inputSchema(t)},
                         {"annotations",
                          {{"title", t.title},
                           {"readOnlyHint", readOnly},
                           {"destructiveHint", t.destructive}}}});
    }
    return Json{{"tools", all}};
  }();
  return list;
}

}  // namespace vantor::mcp
