#pragma once
// Local stand-ins for the tax authority's services, speaking what the program sends and reads:
// an identity service (login page with its form, the wrong-credentials page, the code redirect,
// the PKCE check, token and refresh answers) with the portal's front page, and a DFE service
// with pages of documents and its failures. Each runs an httplib server on a loopback port.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace lojix::testing {

class StandIn {
 public:
  StandIn();
  virtual ~StandIn();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 protected:
  void start();  // after the routes are set
  void stop();   // before the derived class's members go (its destructor calls it)
  httplib::Server server_;

 private:
  std::thread thread_;
  int port_ = 0;
};

class IdentityStandIn : public StandIn {
 public:
  enum class Login {
    form,         // the login page with its form
    direct_code,  // the authorization GET redirects straight to the portal with a code
    no_form,      // a page without any form
    server_error  // the authorization GET answers 503
  };
  struct Options {
    std::string nif = "123456789";
    std::string password = "segredo-ção";
    Login login = Login::form;
    std::optional<int> expires_in = 18000;  // nullopt: the member is left out
    bool refresh_works = true;
    bool tamper_challenge = false;  // remember a wrong challenge, so that every exchange fails
  };

  IdentityStandIn();
  ~IdentityStandIn() override { stop(); }
  explicit IdentityStandIn(Options options);
  std::string portal_url() const { return base() + "/portal/"; }
  Options& options() { return options_; }

  struct Seen {
    std::vector<std::string> authorize_targets;  // raw request targets of the authorization GET
    std::vector<std::string> challenges;         // code_challenge of each authorization GET
    std::vector<std::string> verifiers;          // code_verifier of each code exchange
    std::vector<std::string> user_agents;        // of every request
    int posts = 0;                               // credential posts that reached the form action
    int posts_without_session = 0;               // ... without the session cookie of the attempt
    int exchanges = 0;
    int exchanges_with_cookies = 0;
    int refreshes = 0;
    std::vector<std::string> refresh_tokens;
    int tokens_issued = 0;
  };
  Seen seen() const;

 private:
  std::string issue_code(const std::string& challenge);
  nlohmann::json issue_tokens();

  Options options_;
  mutable std::mutex lock_;
  Seen seen_;
  std::map<std::string, std::string> sessions_;  // session cookie -> challenge
  std::map<std::string, std::string> codes_;     // code -> challenge
  std::map<std::string, bool> failed_;           // session cookie -> last post was refused
  std::vector<std::string> refresh_tokens_;
  int counter_ = 0;
};

class DfeStandIn : public StandIn {
 public:
  struct Options {
    std::string token;                      // the accepted bearer token ("" accepts any)
    std::optional<int64_t> total_override;  // allPagesItemCount instead of the number of documents
    std::map<int, int> page_status;         // page -> HTTP status to answer instead
    std::map<int, std::string> page_body;   // page -> body to answer instead (with status 200)
    std::map<int, int> page_delay_ms;       // page -> delay before answering
    std::optional<int> empty_from_page;     // pages from this one bring no items
  };
  DfeStandIn();
  ~DfeStandIn() override { stop(); }
  explicit DfeStandIn(Options options);
  Options& options() { return options_; }
  // Documents per direction ("E" or "R").
  void set_documents(const std::string& direction, nlohmann::json documents);

  struct Seen {
    std::vector<std::string> targets;  // raw request targets
    std::vector<httplib::Headers> headers;
  };
  Seen seen() const;

 private:
  Options options_;
  mutable std::mutex lock_;
  std::map<std::string, nlohmann::json> documents_;
  Seen seen_;
};

// n documents with distinct numbers and amounts.
nlohmann::json make_documents(int count, const std::string& direction, double amount = 100.0, double tax = 15.0);

}  // namespace lojix::testing
