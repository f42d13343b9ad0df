/*
 * Looks up a newer release and swaps a signed one in for the installed program. The offer that
 * check_for_release returns is the input of download_and_install, which settles key, signature and
 * naming first, then streams the download into a temporary sibling while hashing it, verifies it
 * and only then replaces the target. Errors come back as ready sentences in Status or Result.
 * TempSibling ties cleanup to scope, so an early return needs no cleanup of its own.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "update/release_signature.h"

namespace tavlo::update {
namespace {

// Used both to name the temporary file and to sweep leftovers, so the two calls must keep sharing
// one word.
constexpr const char* kDownloadPurpose = "update";
constexpr const char* kTooLargeSentence = "The update is larger than any release Tavlo Viewer accepts.";

std::string platform_of(const UpdaterOptions& options) { return options.target + "-" + options.arch; }

// The temporary sibling is removed on every failure; the installed file is never touched.
class TempSibling {
 public:
  explicit TempSibling(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempSibling() {
    // A descriptor of -1 means nothing is open. Code that closes it itself must store -1 through
    // fd(), or this would close the same number twice.
    if (fd_ >= 0) fs::file_system().close(fd_);
    if (!kept_) fs::file_system().unlink(path_.string());
  }
  int& fd() { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

// Reads the trusted comment as the signer's word, so verify_trusted_comment must have succeeded
// first. Running 1.4.0 and offered 1.5.0 with a signed name that carries only 1.4.0, the version
// test on the name refuses it.
Status check_signed_release_matches_offer(const ReleaseSignature& signature, const ReleaseOffer& offer,
                                          std::string_view current_version) {
  // Zero is refused too: an offer equal to the running version is no update.
  if (compare_versions(offer.version, current_version) <= 0)
    return failure("The offered release is not newer than this version of Tavlo Viewer.");
  const std::string signed_name = signed_file_name(signature.trusted_comment);
  if (signed_name.empty()) return failure("The release signature does not name the release file.");
  if (!file_name_carries_version(signed_name, offer.version))
    return failure("The signed release is not the version the update service offered.");
  if (url_file_name(offer.url) != signed_name)
    return failure("The signed release is not the file the update service offered.");
  return {};
}

std::size_t remove_stale_downloads(const std::filesystem::path& installed) {
  std::string real;
  if (installed.empty() || fs::file_system().realpath(installed.string(), real) != 0) return 0;
  // Downloads are written beside the resolved program, named after it.
  return remove_stale_siblings_of(real, kDownloadPurpose);
}

Result<std::optional<ReleaseOffer>> check_for_release(HttpClient& http, const UpdaterOptions& options) {
  const std::string url = fill_endpoint(options.endpoint, options.target, options.arch, options.current_version);
  // Checked after the placeholders are filled, because their values become part of the address.
  if (!is_allowed_update_url(url, options.allow_loopback_http))
    return failure("The update endpoint is not an https address.");
  auto answer = http.get(url, kReleaseAnswerLimit);
  if (!answer) return failure(answer.error());
  // No content means no newer release: a success holding an empty optional, not a failure.
  if (answer->status == 204) return std::optional<ReleaseOffer>{};
  if (answer->status != 200)
    return failure("The update service answered " + std::to_string(answer->status) + ".");
  auto offer = parse_release_answer(answer->body, platform_of(options), options.current_version);
  if (!offer) return failure(offer.error());
  // `offer` can succeed while holding no release, hence the inner test before the address is read.
  if (*offer && !is_allowed_update_url((*offer)->url, options.allow_loopback_http))
    return failure("The update's download address is not an https address.");
  return offer;
}

Status download_and_install(HttpClient& http, const UpdaterOptions& options, const ReleaseOffer& offer,
                            const std::filesystem::path& installed, const ProgressSink& progress) {
  if (installed.empty()) return failure(kOutsidePackageSentence);
  if (!is_allowed_update_url(offer.url, options.allow_loopback_http))
    return failure("The update's download address is not an https address.");
  auto key = parse_public_key(options.public_key);
  if (!key) return failure(key.error());
  auto signature = parse_release_signature(offer.signature);
  if (!signature) return failure(signature.error());
  // The offered version is only the service's word; the signed file name is the signer's. Both
  // must agree before anything is fetched, or an old signed build could pass for a new one.
  if (auto trusted = verify_trusted_comment(*key, *signature); !trusted) return trusted;
  if (auto matches = check_signed_release_matches_offer(*signature, offer, options.current_version); !matches)
    return matches;

  std::string real;
  // With links resolved, the temporary file and the replacement land beside the real program, not
  // beside a link to it.
  if (fs::file_system().realpath(installed.string(), real) != 0)
    return failure("The installed program could not be found: " + fs::os_error_text(errno));
  struct stat st {};
  if (fs::file_system().stat(real, &st) != 0 || !S_ISREG(st.st_mode))
    return failure("The installed program is not a regular file.");
  const std::filesystem::path target(real);

  auto tmp_path = unique_tmp_path(target, kDownloadPurpose);
  if (!tmp_path) return failure(tmp_path.error());
  TempSibling tmp(*tmp_path);
  // O_EXCL refuses a name that already exists, and 0600 keeps the unverified file private and not
  // executable.
  tmp.fd() = fs::file_system().open(tmp.path().string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (tmp.fd() < 0) return failure("The update could not be written: " + fs::os_error_text(errno));

  ReleaseHasher hasher;
  std::int64_t announced = -1;
  std::uint64_t received = 0;
  // Carries a callback's own reason out of the aborted download; empty means neither callback
  // refused.
  std::string write_error;
  auto fetched = http.download(
      offer.url, options.deadline,
      [&](std::int64_t length) {
        // Refused on the announcement, before a byte is written or reported.
        if (length > static_cast<std::int64_t>(kReleaseDownloadLimit)) {
          write_error = kTooLargeSentence;
          return false;
        }
        announced = length;
        progress("Started", length);
        return true;
      },
      [&](const std::uint8_t* data, std::size_t size) {
        received += size;
        // The announced length may be -1 or wrong, so the bytes that really arrive are counted
        // too. Exactly 1 GiB passes, one byte more does not.
        if (received > kReleaseDownloadLimit) {
          write_error = kTooLargeSentence;
          return false;
        }
        std::size_t done = 0;
        // A write may take less than asked: after 40000 of 65536 bytes, the next one starts at
        // offset 40000 with 25536 left.
        while (done < size) {
          ssize_t n = fs::file_system().write(tmp.fd(), data + done, size - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            write_error = "The update could not be written: " + fs::os_error_text(errno);
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
        hasher.update(data, size);
        progress("Progress", static_cast<std::int64_t>(size));
        return true;
      });
  // Tested before `fetched`, so the specific sentence wins over the download's general error.
  if (!write_error.empty()) return failure(write_error);
  if (!fetched) return fetched;
  // With 5000 bytes announced and 4200 received this fails; an unknown length (-1) skips the test.
  if (announced >= 0 && received != static_cast<std::uint64_t>(announced))
    return failure("The update download was incomplete.");
  if (received == 0) return failure("The update download was empty.");
  // The data must reach the disk before the name is switched, or a crash could leave the program's
  // name on an incomplete file.
  if (fs::file_system().fsync(tmp.fd()) != 0)
    return failure("The update could not be written: " + fs::os_error_text(errno));

  std::vector<std::uint8_t> whole;
  // An "Ed" signature covers the file's bytes, so they are read back into memory; for "ED" `whole`
  // stays empty and the hash serves.
  if (!signature->prehashed) {
    auto bytes = read_bytes_file_with_limit(tmp.path(), "update", kReleaseDownloadLimit);
    if (!bytes) return failure(bytes.error());
    whole = std::move(*bytes);
  }
  if (auto verified = verify_release(*key, *signature, hasher.finish(), whole); !verified) return verified;
  progress("Finished", 0);

  // The new program keeps the installed file's permission bits (it must stay executable).
  if (fs::file_system().fchmod(tmp.fd(), st.st_mode & 07777) != 0)
    return failure("The update could not be prepared: " + fs::os_error_text(errno));
  // Closed by hand because a late write error may surface only here. The descriptor is marked -1
  // on both paths, so the destructor leaves it alone.
  if (fs::file_system().close(tmp.fd()) != 0) {
    tmp.fd() = -1;
    return failure("The update could not be written: " + fs::os_error_text(errno));
  }
  tmp.fd() = -1;
  if (auto replaced = replace_file_with_tmp(tmp.path(), target, "update"); !replaced) return replaced;
  tmp.keep();
  // Makes the directory's change durable. A failure here is reported although the new program is
  // already in place.
  return sync_parent_directory(target.parent_path());
}

}  // namespace tavlo::update
