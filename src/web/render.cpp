/*
 * Renders Mustache templates from JSON values. A template is read with its partials inlined and
 * cached for the process until one of its files changes; each thread then keeps its own parsed
 * copy, matched to the cached text by a version number. View building converts only the top-level
 * values whose names occur in the template's tags. While rendering, names are looked up from the
 * innermost section outwards and last in a fallback layer, which can hold the language values
 * shared between requests.
 */
#include "web/render.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/files.h"
#include "common/money.h"
#include "common/paths.h"
#include "i18n/i18n.h"

namespace lojix::web {

namespace mustache = kainjow::mustache;
using json = nlohmann::json;

// The parser is told not to throw: text that is not JSON, like a value that is not text, gives an
// empty object. Valid JSON of another kind, such as a list, is returned as it is.
json fromjson(const json& text) {
  if (!text.is_string()) return json::object();
  auto parsed = json::parse(text.get_ref<const std::string&>(), nullptr, false);
  if (parsed.is_discarded()) return json::object();
  return parsed;
}

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Converts recursively. Numbers become text, so a zero arrives as "0" and does not close a
// section; a condition in a template needs a boolean or a list.
MustacheData to_mustache(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return MustacheData(false);
    case json::value_t::boolean:
      return MustacheData(value.get<bool>());
    case json::value_t::number_integer:
      return MustacheData(std::to_string(value.get<int64_t>()));
    case json::value_t::number_unsigned:
      return MustacheData(std::to_string(value.get<uint64_t>()));
    case json::value_t::number_float:
      return MustacheData(shortest_decimal(value.get<double>()));
    case json::value_t::string:
      return MustacheData(value.get_ref<const std::string&>());
    case json::value_t::array: {
      MustacheData list = MustacheData::type::list;
      for (const auto& item : value) list.push_back(to_mustache(item));
      return list;
    }
    case json::value_t::object: {
      MustacheData object = MustacheData::type::object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        object.set(it.key(), to_mustache(it.value()));
        // A text or null member such as options_json gets a parsed companion,
        // fromjson_options_json, so templates can walk into it. The original text stays available
        // under its own name.
        if (ends_with(it.key(), "_json") && (it.value().is_string() || it.value().is_null()))
          object.set("fromjson_" + it.key(), to_mustache(fromjson(it.value())));
      }
      return object;
    }
    case json::value_t::binary:
      break;
  }
  return MustacheData(false);
}

std::string script_json(const json& value) {
  // Characters outside ASCII are left unescaped by dump, which is why the line separators must be
  // looked for as raw UTF-8 bytes below.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript, breaking
      // a string literal.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step skips the other.
      i += 2;
    } else out += ch;
  }
  return out;
}

// ---- layered lookup -----------------------------------------------------------------------

namespace {

// A context like the engine's own, with one more layer under the view: the language values,
// shared between requests instead of being copied into every view.
class LayeredContext : public mustache::basic_context<std::string> {
 public:
  // Only pointers are kept, so the view and the fallback must outlive the context. The fallback
  // stays outside the stack, where pop cannot remove it.
  LayeredContext(const MustacheData* view, const MustacheData* fallback) : fallback_(fallback) {
    items_.push_back(view);
  }
  // The front of the list is the innermost section, so a lookup from the front finds the nearest
  // value first.
  void push(const MustacheData* data) override { items_.insert(items_.begin(), data); }
  void pop() override { items_.erase(items_.begin()); }

  // A lone "." is the current item. A dotted name must resolve completely within one layer: if the
  // inner layer has "a" without "b", the search for "a.b" goes on outwards instead of stopping
  // there.
  const MustacheData* get(const std::string& name) const override {
    if (name.size() == 1 && name[0] == '.') return items_.front();
    if (name.find('.') == std::string::npos) {
      for (const auto* item : items_)
        if (const auto* var = item->get(name)) return var;
      return fallback_ ? fallback_->get(name) : nullptr;
    }
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
      size_t dot = name.find('.', start);
      names.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    auto walk = [&](const MustacheData* var) -> const MustacheData* {
      for (const auto& part : names) {
        var = var->get(part);
        if (!var) return nullptr;
      }
      return var;
    };
    for (const auto* item : items_)
      if (const auto* var = walk(item)) return var;
    return fallback_ ? walk(fallback_) : nullptr;
  }

  const MustacheData* get_partial(const std::string& name) const override { return get(name); }

 private:
  std::vector<const MustacheData*> items_;
  const MustacheData* fallback_;
};

// ---- template cache -----------------------------------------------------------------------

using FileTime = std::filesystem::file_time_type;

// Not changed once it is in the cache. Holders share ownership, so a render under way keeps its
// text when a newer source takes its place.
struct Source {
  std::string text;                                             // partials inlined
  std::shared_ptr<const std::unordered_set<std::string>> names;  // top-level names its tags use
  std::vector<std::pair<std::filesystem::path, FileTime>> files;  // what it was built from
  uint64_t version = 0;
};

// Guards the map and the version counter below.
std::mutex cache_mutex;
std::map<std::string, std::shared_ptr<const Source>, std::less<>> sources;
// Starts at 1 because 0 marks a source or parsed copy that has no version yet.
uint64_t next_version = 1;

// A file that cannot be examined gets the minimum time instead of an exception, so deleting a
// cached file makes its source out of date.
FileTime mtime_of(const std::filesystem::path& file) {
  std::error_code error;
  auto time = std::filesystem::last_write_time(file, error);
  return error ? FileTime::min() : time;
}

// Replaces every {{> name}} by the text of templates/name.html, recursively.
void inline_partials(std::string& text, const std::filesystem::path& folder, Source& source, int depth) {
  if (text.find("{{>") == std::string::npos) return;
  // Also ends a partial that includes itself, directly or through another, which would otherwise
  // recurse without end.
  if (depth > 8) throw std::runtime_error("template partials nest too deeply");
  std::string out;
  size_t last = 0;
  for (size_t open = text.find("{{>"); open != std::string::npos; open = text.find("{{>", last)) {
    size_t close = text.find("}}", open);
    // An unclosed tag stops the replacement; the rest of the text is copied unchanged after the
    // loop.
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 3, close - open - 3);
    size_t first = name.find_first_not_of(" \t");
    size_t end = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, end - first + 1);
    if (name.empty() || name.find("..") != std::string::npos || name.find_first_of("{} \t") != std::string::npos)
      throw std::runtime_error("bad partial name '" + name + "'");
    out.append(text, last, open - last);
    auto file = folder / (name + ".html");
    auto content = read_file(file);
    if (!content) throw std::runtime_error("missing partial " + name);
    source.files.emplace_back(file, mtime_of(file));
    // The partial is expanded before it is appended, and the search resumes behind the tag in the
    // outer text, so inserted text is not scanned twice.
    inline_partials(*content, folder, source, depth + 1);
    out += *content;
    last = close + 2;
  }
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

// The first segment of every tag's name ({{x}}, {{{x}}}, {{&x}}, {{#x.y}}, {{^x}}): a view value
// under any other name can never show on the page, so the page renderer does not convert it.
std::unordered_set<std::string> tag_names(const std::string& text) {
  // The result may hold more names than needed, such as those used only inside a section, which
  // merely costs a conversion. A missing name would leave a value off the page. For {{#x.y}} it
  // holds "x"; {{.}} adds nothing.
  std::unordered_set<std::string> names;
  for (size_t open = text.find("{{"); open != std::string::npos; open = text.find("{{", open + 2)) {
    size_t start = open + 2;
    while (start < text.size() && (text[start] == '{' || text[start] == '#' || text[start] == '^' ||
                                   text[start] == '/' || text[start] == '&' || text[start] == ' '))
      ++start;
    size_t end = start;
    while (end < text.size() && text[end] != '}' && text[end] != '.' && text[end] != ' ') ++end;
    if (end > start) names.emplace(text, start, end - start);
  }
  return names;
}

std::shared_ptr<const Source> load_source(std::string_view name) {
  auto folder = resource_folder() / "templates";
  auto source = std::make_shared<Source>();
  auto file = folder / std::string(name);
  // Taken before reading: if the file changes in between, the recorded time is the older one and
  // the next check reloads it.
  auto time = mtime_of(file);
  auto content = read_file(file);
  if (!content) throw std::runtime_error("missing template " + std::string(name));
  source->files.emplace_back(file, time);
  inline_partials(*content, folder, *source, 0);
  source->text = std::move(*content);
  // Must run on the text with partials inlined, or names used only in a partial would be missing.
  source->names = std::make_shared<const std::unordered_set<std::string>>(tag_names(source->text));
  return source;
}

// The list includes the partials, so editing one of them renews each template that contains it.
bool is_current(const Source& source) {
  for (const auto& [file, time] : source.files)
    if (mtime_of(file) != time) return false;
  return true;
}

std::shared_ptr<const Source> current_source(std::string_view name) {
  {
    std::lock_guard lock(cache_mutex);
    auto it = sources.find(name);
    if (it != sources.end() && is_current(*it->second)) return it->second;
  }
  // Loaded without the lock, so file reading does not hold up other templates. Two threads may
  // load the same one; the later to finish replaces the entry under a higher version.
  auto fresh = load_source(name);
  std::lock_guard lock(cache_mutex);
  // The cast is sound because the object was created non-const and no other thread can reach it
  // before it enters the map.
  std::const_pointer_cast<Source>(fresh)->version = next_version++;
  sources[std::string(name)] = fresh;
  return fresh;
}

// Parsed templates are kept per thread: the engine's render keeps error state in the template
// object, so one parsed copy is never shared between threads.
struct Parsed {
  uint64_t version = 0;
  std::unique_ptr<mustache::mustache> tmpl;
};
thread_local std::unordered_map<std::string, Parsed> parsed_templates;

}  // namespace

// Filters only the top level; a wanted object or list is converted whole. A "_json" value and its
// "fromjson_" companion are chosen separately, so text used only in parsed form is not also
// copied.
MustacheData view_for_template(std::string_view name, const nlohmann::json& values) {
  auto source = current_source(name);
  MustacheData view = MustacheData::type::object;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& key = it.key();
    bool wanted = source->names->count(key) > 0;
    bool parsed_wanted = ends_with(key, "_json") && source->names->count("fromjson_" + key) > 0;
    if (wanted) view.set(key, to_mustache(it.value()));
    if (parsed_wanted && (it.value().is_string() || it.value().is_null()))
      view.set("fromjson_" + key, to_mustache(fromjson(it.value())));
  }
  return view;
}

std::string render_template(std::string_view name, const MustacheData& view, const MustacheData* fallback) {
  if (name.find("..") != std::string_view::npos) throw std::runtime_error("bad template name");
  auto source = current_source(name);
  auto& parsed = parsed_templates[std::string(name)];
  // A new version means the template's text was reloaded, so this thread parses it again at its
  // next use.
  if (!parsed.tmpl || parsed.version != source->version) {
    parsed.tmpl = std::make_unique<mustache::mustache>(source->text);
    parsed.version = source->version;
    if (!parsed.tmpl->is_valid()) {
      std::string message = parsed.tmpl->error_message();
      // The version is already recorded, so only the empty pointer makes the next call parse again
      // instead of using the broken copy.
      parsed.tmpl.reset();
      throw std::runtime_error("template " + std::string(name) + ": " + message);
    }
  }
  LayeredContext context(&view, fallback);
  std::string html = parsed.tmpl->render(context);
  if (!parsed.tmpl->is_valid()) {
    std::string message = parsed.tmpl->error_message();
    // The error state stays in the template object; dropping it gives the next render a fresh one.
    parsed.tmpl.reset();
    throw std::runtime_error("template " + std::string(name) + ": " + message);
  }
  return html;
}

// Built once per language and returned by reference after the lock is released. Each value is held
// through a pointer and never freed on replacement, so the reference stays valid for renders under
// way.
const MustacheData& language_values(std::string_view lang) {
  struct Entry {
    const json* dict;
    size_t size;
    std::unique_ptr<MustacheData> data;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry, std::less<>> cache;
  const json& dict = i18n::i18n_dict(lang);
  std::lock_guard lock(mutex);
  auto it = cache.find(lang);
  // An entry is reused while the dictionary is the same object with the same number of entries;
  // otherwise it is rebuilt.
  if (it != cache.end() && it->second.dict == &dict && it->second.size == dict.size()) return *it->second.data;
  auto data = std::make_unique<MustacheData>(MustacheData::type::object);
  MustacheData dict_data = MustacheData::type::object;
  for (auto entry = dict.begin(); entry != dict.end(); ++entry)
    if (entry.value().is_string()) dict_data.set(entry.key(), entry.value().get<std::string>());
  // Templates reach single texts as i18n_dict.key, while i18n_json carries the whole dictionary as
  // escaped JSON for a script, including entries that are not text.
  data->set("i18n_dict", dict_data);
  data->set("i18n_json", script_json(dict));
  auto& slot = cache[std::string(lang)];
  // An older entry may still be read by a request in flight: keep it alive until exit.
  static std::vector<std::unique_ptr<MustacheData>> retired;
  if (slot.data) retired.push_back(std::move(slot.data));
  slot = Entry{&dict, dict.size(), std::move(data)};
  return *slot.data;
}

}  // namespace lojix::web
