// The server's side of ACME: the storage's names and careful writes, the
// table of challenge tokens that connection processes answer from, the
// keeper's messages, and which paths are a challenge's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "acme_challenge.h"
#include "acme_storage.h"
#include "acme_tokens.h"
#include "acme_wire.h"

namespace dv_acme {
namespace {

struct temp_dir {
    temp_dir() {
        char pattern[] = "/tmp/dorv-acme-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~temp_dir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AcmeStorage, PathsPerDirectoryEmailAndName) {
    const std::pair<std::string, std::string> folders[] = {
        {"https://acme-v02.api.letsencrypt.org/directory", "acme-v02.api.letsencrypt.org-directory"},
        {"https://acme-staging-v02.api.letsencrypt.org/directory", "acme-staging-v02.api.letsencrypt.org-directory"},
        {"https://127.0.0.1:14000/dir", "127.0.0.1_14000-dir"},
        {"https://ca.test/", "ca.test"},
        {"https://../x", "_..-x"},
        {"https://ca.test/a b?c", "ca.test-a_b_c"},
    };
    for (const auto& [url, folder] : folders) EXPECT_EQ(storage::ca_folder(url), folder) << url;
    const std::string ca = "https://ca.test/dir";
    EXPECT_EQ(storage::account_key_path("/var/lib/dorv/acme", ca, ""), "/var/lib/dorv/acme/ca.test-dir/account.key");
    EXPECT_EQ(storage::account_key_path("/s/", ca, "ops@example.org"), "/s/ca.test-dir/account-ops@example.org.key");
    EXPECT_EQ(storage::account_key_path("/s", ca, "a/../b@x"), "/s/ca.test-dir/account-a_.._b@x.key");
    EXPECT_EQ(storage::certificate_path("/s", ca, "www.example.org"), "/s/ca.test-dir/www.example.org.crt");
    EXPECT_EQ(storage::key_path("/s", ca, "www.example.org"), "/s/ca.test-dir/www.example.org.key");
}

TEST(AcmeStorage, SafeNamesAreHostNamesOnly) {
    for (const char* good : {"a.test", "www.example.org", "xn--bcher-kva.example", "A-1.test"}) {
        EXPECT_TRUE(storage::safe_name(good)) << good;
    }
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "*.example.org", "a b", "a\nb", "a_b.test"}) {
        EXPECT_FALSE(storage::safe_name(bad)) << bad;
    }
    EXPECT_FALSE(storage::safe_name(std::string(254, 'a')));
}

TEST(AcmeStorage, PrivateDirectoryAndWholeFiles) {
    temp_dir dir;
    const std::string store = dir.path + "/var/lib/acme";
    std::string why;
    ASSERT_TRUE(storage::make_private_directory(store, why)) << why;
    EXPECT_EQ(mode_of(store), 0700u);
    EXPECT_EQ(mode_of(dir.path + "/var/lib"), 0755u);
    // An existing directory open to others is closed.
    ASSERT_EQ(::chmod(store.c_str(), 0755), 0);
    ASSERT_TRUE(storage::make_private_directory(store, why)) << why;
    EXPECT_EQ(mode_of(store), 0700u);

    const std::string file = store + "/a.test.key";
    ASSERT_TRUE(storage::write_atomically(file, "first", why)) << why;
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(storage::write_atomically(file, "second", why)) << why;
    EXPECT_EQ(storage::read_small_file(file), "second");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file + ".new"), 0u);  // nothing left beside it
    // A file that is in the way of the directory.
    EXPECT_FALSE(storage::make_private_directory(file, why));
    EXPECT_NE(why.find("is not a directory"), std::string::npos) << why;
    EXPECT_FALSE(storage::write_atomically(dir.path + "/missing/x", "y", why));
    EXPECT_FALSE(storage::read_small_file(dir.path + "/none"));
}

TEST(AcmeTokens, SeenAcrossAForkForTheirHostOnly) {
    ASSERT_TRUE(make_token_table());
    ASSERT_TRUE(put_token("a.test", "tok-1", "tok-1.thumb"));
    ASSERT_TRUE(put_token("b.test", "tok-2", "tok-2.thumb"));
    EXPECT_EQ(find_token("a.test", "tok-1"), "tok-1.thumb");
    EXPECT_EQ(find_token("A.Test", "tok-1"), "tok-1.thumb");
    EXPECT_FALSE(find_token("b.test", "tok-1"));
    EXPECT_FALSE(find_token("a.test", "tok-2"));
    EXPECT_FALSE(find_token("a.test", "tok"));
    EXPECT_FALSE(find_token("a.test", ""));
    // A child sees what the parent writes after the fork: the mapping is
    // shared, not copied.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Bounded: a parent that fails before it writes closes the pipe.
        ::alarm(10);
        ::close(pipe_fds[1]);
        char go = 0;
        (void)::read(pipe_fds[0], &go, 1);
        const bool seen = find_token("a.test", "tok-3") == std::optional<std::string>("tok-3.thumb") &&
                          !find_token("a.test", "tok-1");
        ::_exit(seen ? 0 : 1);
    }
    ASSERT_TRUE(put_token("a.test", "tok-3", "tok-3.thumb"));
    drop_token("a.test", "tok-1");
    ASSERT_EQ(::write(pipe_fds[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Bounds: texts too long, and a full table.
    EXPECT_FALSE(put_token("a.test", std::string(kTokenBytes, 't'), "x"));
    EXPECT_FALSE(put_token(std::string(kTokenHostBytes, 'h'), "t", "x"));
    drop_token("a.test", "tok-3");
    drop_token("b.test", "tok-2");
    for (std::size_t i = 0; i < kTokenSlots; ++i) EXPECT_TRUE(put_token("a.test", "t" + std::to_string(i), "k"));
    EXPECT_FALSE(put_token("a.test", "one-more", "k"));
    EXPECT_TRUE(put_token("a.test", "t0", "again"));  // the same token is replaced
    EXPECT_EQ(find_token("a.test", "t0"), "again");
    for (std::size_t i = 0; i < kTokenSlots; ++i) drop_token("a.test", "t" + std::to_string(i));
    EXPECT_TRUE(put_token("a.test", "one-more", "k"));
    // A keeper started again empties the table: every slot is free.
    clear_tokens();
    EXPECT_FALSE(find_token("a.test", "one-more"));
    for (std::size_t i = 0; i < kTokenSlots; ++i) EXPECT_TRUE(put_token("b.test", "t" + std::to_string(i), "k"));
}

TEST(AcmeChallenge, OnlyAChallengesPathHasAToken) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/.well-known/acme-challenge/abc-DEF_123", "abc-DEF_123"},
        {"/.well-known/acme-challenge/", std::nullopt},
        {"/.well-known/acme-challenge/a/b", std::nullopt},
        {"/.well-known/acme-challenge/../x", std::nullopt},
        {"/.well-known/acme-challenge/a%2Fb", std::nullopt},
        {"/.well-known/acme-challengeX/abc", std::nullopt},
        {"/well-known/acme-challenge/abc", std::nullopt},
        {"/.well-known/acme-challenge/" + std::string(kTokenBytes, 'a'), std::nullopt},
    };
    for (const auto& [path, token] : cases) {
        const std::optional<std::string_view> found = challenge_token(path);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, token) << path;
    }
}

TEST(AcmeWire, MessagesRoundTripAndBrokenOnesAreRefused) {
    const std::string packet = wire::encode({"PUT", "cert", "a.test"}, "-----BEGIN\nbody\n");
    EXPECT_EQ(packet, "PUT cert a.test\n-----BEGIN\nbody\n");
    const std::optional<wire::message> m = wire::decode(packet);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->words, (std::vector<std::string>{"PUT", "cert", "a.test"}));
    EXPECT_EQ(m->body, "-----BEGIN\nbody\n");
    EXPECT_TRUE(m->is("PUT"));
    // A word with a blank or a line feed, or an empty one, is no message.
    EXPECT_EQ(wire::encode({"GET", "a b"}), "");
    EXPECT_EQ(wire::encode({"GET", "a\nb"}), "");
    EXPECT_EQ(wire::encode({"GET", ""}), "");
    EXPECT_EQ(wire::encode({"PUT"}, std::string(wire::kMaxMessage, 'x')), "");
    for (const char* broken : {"", "no line feed", "\nbody", "A  B\n", "A \n", " A\n", "1 2 3 4 5 6 7 8 9\n"}) {
        EXPECT_FALSE(wire::decode(broken)) << broken;
    }
    EXPECT_TRUE(wire::decode("INSTALL\n"));
}

}  // namespace
}  // namespace dv_acme
