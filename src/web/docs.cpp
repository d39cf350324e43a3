// The document centre: the archive folders and their PDFs, viewed, opened or shown in the file
// manager on the machine that runs the server.
//
// docs.html receives, besides the frame's values: sections [{key, label, folder, count, has_files}]
// in the order of the archive folders, files_json (a mark in the script element #docs-files, where
// the handler puts {key: [[name, size, mtime, label], ...]} newest first for the page script to
// lay out, once the page is rendered and translated), page_title.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "sales/doc_centre.h"
#include "sales/sale_document.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

// Whether a byte goes into a script string as it is: everything but quotes, backslashes, control
// characters and the characters that could end or open markup (U+2028 and U+2029 are caught by
// their lead byte and looked at closely).
bool plain_script_byte(unsigned char ch) {
  return ch >= 0x20 && ch != '"' && ch != '\\' && ch != '<' && ch != '>' && ch != '&' && ch != 0xE2;
}

// A text as a JSON string that can stand inside a <script> element.
void append_script_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes, the whole name as a rule, are copied at once.
    size_t run = i;
    while (run < text.size() && plain_script_byte(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == 0xE2) {
      if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += static_cast<char>(ch);
      }
    } else {
      out += "\\u00";
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
    ++i;
  }
  out += '"';
}

// The files of every folder as {"key": [[name, size, mtime, label], ...], ...}: a folder can hold
// tens of thousands of files, which the page script lays out, so they are written straight as text.
std::string files_script_json(const std::vector<sales::ArchiveSection>& sections) {
  size_t files = 0;
  for (const sales::ArchiveSection& section : sections) files += section.files.size();
  std::string out = "{";
  out.reserve(64 * files + 64 * sections.size());
  for (const sales::ArchiveSection& section : sections) {
    if (out.size() > 1) out += ',';
    append_script_string(out, section.key);
    out += ":[";
    bool first = true;
    for (const sales::ArchivedFile& file : section.files) {
      if (!first) out += ',';
      first = false;
      out += '[';
      append_script_string(out, file.name);
      out += ',';
      out += std::to_string(file.size);
      out += ',';
      append_script_string(out, file.mtime);
      out += ',';
      append_script_string(out, file.label);
      out += ']';
    }
    out += ']';
  }
  out += '}';
  return out;
}

// The file list goes into the page after it is rendered and translated: it is data for the page
// script, tens of thousands of entries that neither the template engine nor the translation has
// anything to do with. The template's script element holds this mark in its place; names inside
// the rendered page are HTML-escaped, so no value can make up the element's exact text.
constexpr std::string_view FILES_MARK = "lojix-docs-files";
constexpr std::string_view FILES_ELEMENT_OPEN = "<script type=\"application/json\" id=\"docs-files\">";

void put_files_into_page(std::string& html, const std::string& files_json) {
  std::string element = std::string(FILES_ELEMENT_OPEN) + std::string(FILES_MARK) + "</script>";
  size_t at = html.find(element);
  if (at == std::string::npos) throw std::runtime_error("docs.html has no element for the file list");
  html.replace(at + FILES_ELEMENT_OPEN.size(), FILES_MARK.size(), files_json);
}

}  // namespace

void register_docs_routes(Router& router) {
  router.add("GET", "/docs", [](Request& request) {
    std::vector<sales::ArchiveSection> sections = sales::archive_sections();
    json heads = json::array();
    for (const sales::ArchiveSection& section : sections) {
      heads.push_back({{"key", section.key},
                       {"label", section.label},
                       {"folder", section.folder},
                       {"count", section.files.size()},
                       {"has_files", !section.files.empty()}});
    }
    json values = json::object();
    values["sections"] = std::move(heads);
    values["files_json"] = std::string(FILES_MARK);
    values["page_title"] = "文档中心";
    Reply answer = page(request, "docs.html", std::move(values));
    put_files_into_page(answer.body, files_script_json(sections));
    return answer;
  });

  router.add("GET", "/docs/open-folder", [](Request& request) {
    // Only the keys of the archive table name a folder; anything else is not found.
    if (!sales::open_archive_folder(request.query("folder"))) return fail("文件夹不存在", 404);
    return ok();
  });

  router.add("GET", "/docs/open/<folder>/<filename>", [](Request& request) {
    auto file = sales::find_archived_file(request.param("folder"), request.param("filename"));
    if (!file) return fail("文件不存在", 404);
    sales::_open_path(*file);
    return ok();
  });

  router.add("GET", "/docs/file/<folder>/<filename>", [](Request& request) {
    auto file = sales::find_archived_file(request.param("folder"), request.param("filename"));
    if (!file) return error_page(404);
    std::optional<std::string> bytes = read_file(*file);
    if (!bytes) return error_page(404);
    return file_reply(std::move(*bytes), "application/pdf", file->filename().string(), false);
  });
}

}  // namespace lojix::web
