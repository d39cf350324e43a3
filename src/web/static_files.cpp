// Static files of the resource folder and their MIME types.
#include <cctype>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "common/paths.h"
#include "web/pipeline.h"

namespace lojix::web {

namespace {

std::string_view mime_type(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry TYPES[] = {
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},              {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},             {".gif", "image/gif"},
      {".svg", "image/svg+xml"},           {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},            {".woff", "font/woff"},
      {".ttf", "font/ttf"},                {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
  };
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(path.substr(dot));
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& entry : TYPES)
      if (entry.ext == ext) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace

// Files under the resource folder's static/; nothing outside it, no hidden files.
Reply static_file(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return error_page(405);
  std::string_view rest = path.substr(std::string_view("/static/").size());
  // A NUL ends the name for the file system but not for the type taken from its end
  // ("app.js%00.png"): no such name is a file.
  if (rest.find('\0') != std::string_view::npos) return error_page(404);
  const std::string relative = "/" + std::string(rest);
  for (auto part : split_path(relative))
    if (part.empty() || part == "." || part == ".." || part.front() == '.') return error_page(404);
  auto file = resource_folder() / "static" / std::string(rest);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return error_page(404);
  auto content = read_file(file);
  if (!content) return error_page(404);
  return file_reply(std::move(*content), std::string(mime_type(rest)));
}


}  // namespace lojix::web
