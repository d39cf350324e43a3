// lojix-publish: the publisher's side of the updater. Makes the signing key pair, and turns a
// program folder into what the update server serves:
//
//   lojix-publish --new-key publisher.key             writes the secret key (mode 0600), prints
//                                                     the public key for LOJIX_UPDATE_PUBLIC_KEY
//   lojix-publish --key publisher.key --program DIR --out WWW [--version V] [--notes TEXT]
//
// The second form writes WWW/download/lojix/ with the archive of DIR (plus its VERSION file),
// the archive's detached signature (<archive>.sig) and version.json; serve WWW as the web root.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/text.h"
#include "update/archive.h"
#include "update/signature.h"
#include "update/updater.h"

namespace fs = std::filesystem;
namespace update = lojix::update;

namespace {

// Refuses an existing file, because overwriting it would destroy a secret key whose public half
// may already be built into programs. The key is stored as one line of base64, which publish trims
// and decodes again; the public half goes to the same name plus ".pub" and to standard output.
int new_key(const fs::path& secret_file) {
  if (fs::exists(secret_file)) {
    std::cerr << "lojix-publish: " << secret_file << " exists; not overwritten" << std::endl;
    return 1;
  }
  auto pair = update::make_key_pair();
  lojix::write_file_atomic(secret_file, lojix::base64_encode(pair.secret_key) + "\n", 0600);
  std::string public_key = lojix::base64_encode(pair.public_key);
  lojix::write_file_atomic(fs::path(secret_file.string() + ".pub"), public_key + "\n", 0644);
  std::cout << public_key << std::endl;
  return 0;
}

// Checks the key and the program folder before it writes anything, then builds the archive in
// memory, so that the signature, size and digest all describe the very bytes that are saved.
int publish(const fs::path& secret_file, const fs::path& program, const fs::path& out, const std::string& version,
            const std::string& notes) {
  auto text = lojix::read_file(secret_file);
  // A file that cannot be read and one that is not base64 both end as nullopt and share the
  // message below.
  auto secret = text ? lojix::base64_decode(lojix::trim(*text)) : std::nullopt;
  if (!secret || secret->size() != update::SECRET_KEY_BYTES) {
    std::cerr << "lojix-publish: " << secret_file << " holds no secret key" << std::endl;
    return 1;
  }
  // One of the two programs is enough; stage_version asks the same of the unpacked archive.
  if (!fs::is_directory(program) ||
      (!fs::is_regular_file(program / "lojix") && !fs::is_regular_file(program / "lojix-server"))) {
    std::cerr << "lojix-publish: " << program << " holds no lojix program" << std::endl;
    return 1;
  }
  auto entries = update::folder_entries(program);
  // A VERSION file already in the folder gives way to the one made here, since the installing side
  // rejects an archive whose VERSION differs from the version in version.json.
  std::erase_if(entries, [](const update::ArchiveEntry& entry) { return entry.path == "VERSION"; });
  entries.insert(entries.begin(), update::ArchiveEntry{update::ArchiveEntry::Kind::file, "VERSION", version + "\n"});
  std::string archive = update::write_archive(entries);

  // The leading "/" has to go: joining an absolute path with fs::path's operator/ would discard
  // `out`. With "www" the result is "www/download/lojix".
  fs::path folder = out / fs::path(std::string(update::UPDATE_FOLDER).substr(1));
  fs::path installer = folder / std::string(update::INSTALLER_NAME);
  lojix::write_file_atomic(installer, archive);
  lojix::write_file_atomic(fs::path(installer.string() + ".sig"), update::sign_detached(archive, *secret));
  nlohmann::ordered_json description = {{"version", version},
                                        {"notes", notes},
                                        {"size", archive.size()},
                                        {"sha256", update::sha256_hex(archive)}};
  lojix::write_file_atomic(folder / "version.json", description.dump(2, ' ', false) + "\n");
  std::cout << "published " << version << ": " << installer.string() << " (" << archive.size() << " bytes)"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Lojix update publisher"};
  std::string new_key_file, key_file, program, out, notes;
  std::string version{update::VERSION};
  app.add_option("--new-key", new_key_file, "write a new secret key to this file and print its public key");
  app.add_option("--key", key_file, "the publisher's secret key file");
  app.add_option("--program", program, "the program folder to publish (lojix, lojix-server, resources/)");
  app.add_option("--out", out, "the web root to write download/lojix/ into");
  app.add_option("--version", version, "the published version (default: this build's)");
  app.add_option("--notes", notes, "release notes");
  CLI11_PARSE(app, argc, argv);
  try {
    // --new-key wins over the other options; nothing is published in that run.
    if (!new_key_file.empty()) return new_key(new_key_file);
    if (key_file.empty() || program.empty() || out.empty()) {
      std::cerr << app.help() << std::endl;
      return 2;
    }
    return publish(key_file, program, out, version, notes);
  } catch (const std::exception& error) {
    std::cerr << "lojix-publish: " << error.what() << std::endl;
    return 1;
  }
}
