// The document archive under data/ and opening files with the system's default program.
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "common/paths.h"
#include "sales/sale_document.h"

extern char** environ;

namespace lojix::sales {

const DocFolder DOC_FOLDERS[12] = {
    {"talao", "receipts/TL", "🧾 小票"},
    {"fatura", "receipts/FT", "📄 发票"},
    {"recibo", "receipts/RC", "🧾 收据"},
    {"fatura_recibo", "receipts/FR", "🧾 发票/收据"},
    {"orcamento", "receipts/OR", "📋 预算单"},
    {"purchases", "purchases", "📥 采购入库"},
    {"wastage", "wastage", "🗑️ 消耗/坏损"},
    {"inventory", "inventory", "📋 年终盘点"},
    {"daily", "daily", "📆 日结单"},
    {"payroll", "payroll", "💰 工资单"},
    {"nota_credito", "receipts/NC", "🧾 红字退回单"},
    {"devolucao", "receipts/ND", "🧾 退回单"},
};

const DocFolder* find_doc_folder(std::string_view key) {
  for (const DocFolder& folder : DOC_FOLDERS) {
    if (folder.key == key) return &folder;
  }
  return nullptr;
}

std::string_view _sale_doc_folder(std::string_view doc_type) {
  const DocFolder* folder = find_doc_folder(doc_type);
  return folder ? folder->key : std::string_view("fatura");
}

std::filesystem::path _save_doc(std::string_view folder_key, const std::string& file_name, std::string_view bytes) {
  const DocFolder* folder = find_doc_folder(folder_key);
  if (!folder) throw std::invalid_argument("unknown archive folder: " + std::string(folder_key));
  // Names come from document numbers; anything that could step out of the folder is refused.
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string::npos ||
      file_name.find('\\') != std::string::npos || file_name.find('\0') != std::string::npos) {
    throw std::invalid_argument("not a plain file name: " + file_name);
  }
  std::filesystem::path path = data_folder() / folder->folder / file_name;
  write_file_atomic(path, bytes);
  return path;
}

namespace {

std::mutex hook_mutex;
std::function<void(const std::filesystem::path&)> open_hook;

#if !defined(_WIN32)
// Starts the program without a shell and without waiting for it; a detached thread reaps it so
// that no zombie is left behind, however long the viewer stays open.
void spawn_detached(const char* program, const std::string& argument) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program_name(program);
  char* argv[] = {program_name.data(), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return;  // nothing to open it with: the caller is not told
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
#endif

}  // namespace

void set_open_path_hook(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  open_hook = std::move(hook);
}

void _open_path(const std::filesystem::path& path) {
  {
    std::lock_guard lock(hook_mutex);
    if (open_hook) {
      open_hook(path);
      return;
    }
  }
  // An absolute path can never be taken for an option of the opener.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
#if defined(_WIN32)
  ShellExecuteW(nullptr, nullptr, absolute.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#elif defined(__APPLE__)
  spawn_detached("open", absolute.string());
#else
  spawn_detached("xdg-open", absolute.string());
#endif
}

ArchivedDocument archive_sale_document(store::Db& db, const SaleDocumentContext& context) {
  ArchivedDocument archived;
  archived.bytes = _sale_pdf_bytes(db, context);
  archived.path = _save_doc(_sale_doc_folder(context.sale.doc_type), context.sale.receipt_no + ".pdf", archived.bytes);
  return archived;
}

}  // namespace lojix::sales
