#pragma once
// A real OpenSSH sftp-server over pipes, in a folder of its own, for the remote-file code
// without SSH; and small file helpers shared by the remote-file tests.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/ssh/sftp/sftp_client.h"
#include "tests/fixtures/process_transport.h"

namespace velnor::testing {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it.
// A small tmpfs mounted on `path` (made if missing; mounting needs root), for a disk that fills;
// unmounted at the end.
struct SmallDisk {
  SmallDisk(fs::path where, const std::string& size) : path(std::move(where)) {
    fs::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted) error = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  fs::path path;
  bool mounted = false;
  std::string error;
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/velnor-rf-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

inline std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

inline std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sha256OfFile(const fs::path& path) { return sha256Hex(readWhole(path)); }

inline void writeWhole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// An sftp-server process serving `dir` (its start directory), as the current user; its pid
// goes to `pid` when given.
inline std::shared_ptr<ssh::sftp::SftpClient> startLocalSftp(
    const fs::path& dir, std::chrono::milliseconds timeout = ssh::sftp::SftpClient::Options{}.timeout,
    pid_t* pid = nullptr) {
  auto transport = ssh::sftp::testing::ProcessTransport::spawn({dir.string(), -1, -1});
  if (!transport) throw std::runtime_error("sftp-server: " + transport.error().message);
  if (pid != nullptr) *pid = (*transport)->pid();
  auto client = ssh::sftp::SftpClient::start(*transport, {.timeout = timeout});
  if (!client) throw std::runtime_error("sftp start: " + client.error().message);
  return *client;
}

}  // namespace velnor::testing
