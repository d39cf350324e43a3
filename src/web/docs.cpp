// The document centre: the archive folders and their PDFs, viewed, opened or shown in the file
// manager on the machine that runs the server.
//
// docs.html receives, besides the frame's values: sections [{key, label, folder, files [{name,
// size, mtime, label, size_text, href}], count, has_files}], page_title.
#include <cstdio>
#include <string>

#include "common/files.h"
#include "sales/doc_centre.h"
#include "sales/sale_document.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

// A size for people: bytes below 1 KB, then KB with one decimal.
std::string size_text(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  return text;
}

// The file name as one path segment of a link.
std::string url_segment(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : name) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace

void register_docs_routes(Router& router) {
  router.add("GET", "/docs", [](Request& request) {
    json sections = sales::doc_centre_sections();
    for (json& section : sections) {
      json& files = section["files"];
      std::string base = "/" + section["key"].get<std::string>() + "/";
      for (json& file : files) {
        file["size_text"] = size_text(file["size"].get<int64_t>());
        file["path"] = base + url_segment(file["name"].get_ref<const std::string&>());
      }
      section["count"] = files.size();
      section["has_files"] = !files.empty();
    }
    json values = json::object();
    values["sections"] = std::move(sections);
    values["page_title"] = "文档中心";
    return page(request, "docs.html", std::move(values));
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
