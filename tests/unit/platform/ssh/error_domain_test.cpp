#include <gtest/gtest.h>

#include <optional>

#include "platform/ssh/error.h"
#include "platform/ssh/private_key.h"
#include "platform/ssh/sftp/errors.h"
#include "plugins/keys/key_error.h"

namespace velnor::ssh {
namespace {

// The numbers of the three domains do not even overlap, so a bare number cannot be mistaken
// for another domain's either.
static_assert(kFirstErrorCode > sftp::kLastErrorCode);
static_assert(kFirstKeyParseErrorCode > kLastErrorCode);
static_assert(static_cast<int>(ErrorCode::timedOut) <= kLastErrorCode);
static_assert(static_cast<int>(KeyParseError::passphraseMissing) >= kFirstKeyParseErrorCode);
static_assert(static_cast<int>(KeyParseError::typeMismatch) <= kLastKeyParseErrorCode);
static_assert(sftp::kErrorTooLarge <= sftp::kLastErrorCode && sftp::kLastStatusCode < sftp::kErrorTimedOut);

TEST(ErrorDomains, AnErrorMatchesOnlyItsOwnDomain) {
  const platform::Error sshClosed = makeError(ErrorCode::closed, "Connection closed");
  const platform::Error noSuchFile = sftp::statusError(2, "");
  const platform::Error keyParse =
      platform::Error{"wrong", static_cast<int>(KeyParseError::passphraseWrong), &kKeyParseErrorDomain};
  const platform::Error keyText = plugins::KeyError::unsupported().toError();
  // The same numbers without a domain: an errno, or a code copied without its domain.
  const platform::Error bareTwo{"No such file or directory", 2};
  const platform::Error bareClosed{"Connection closed", static_cast<int>(ErrorCode::closed)};
  const platform::Error bareKey{"x", plugins::KeyError::kCode};

  struct Case {
    const char* name;
    const platform::Error& error;
    bool ssh;
    bool sftp;
    bool parse;
    bool key;
  } cases[] = {
      {"ssh closed", sshClosed, true, false, false, false},
      {"sftp no such file", noSuchFile, false, true, false, false},
      {"key parse", keyParse, false, false, true, false},
      {"key text", keyText, false, false, false, true},
      {"errno 2", bareTwo, false, false, false, false},
      {"ssh number without its domain", bareClosed, false, false, false, false},
      {"key number without its domain", bareKey, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasCode(c.error, ErrorCode::closed), c.ssh) << c.name;
    EXPECT_EQ(sftp::hasStatus(c.error, sftp::StatusCode::noSuchFile), c.sftp) << c.name;
    EXPECT_EQ(hasCode(c.error, KeyParseError::passphraseWrong), c.parse) << c.name;
    EXPECT_EQ(plugins::KeyError::is(c.error), c.key) << c.name;
  }
}

TEST(ErrorDomains, EverySftpErrorCarriesTheSftpDomain) {
  for (const auto& error : {sftp::statusError(4, "nope"), sftp::statusError(99999, ""), sftp::protocolError("x"),
                            sftp::timedOutError(), sftp::closedError(), sftp::channelClosedError(std::nullopt)}) {
    EXPECT_EQ(error.domain, &sftp::kErrorDomain) << error.message;
  }
  // A server's status beyond the kept range is a failure, never one of the client's own codes.
  EXPECT_TRUE(sftp::hasStatus(sftp::statusError(sftp::kErrorTimedOut, ""), sftp::StatusCode::failure));
}

}  // namespace
}  // namespace velnor::ssh
