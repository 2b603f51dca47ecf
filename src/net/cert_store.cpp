#include "net/cert_store.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qrl::net {
namespace {

// Loaded once and kept for the life of the process: connections on any thread may still hold it while
// the program ends, so it is deliberately never freed.
X509_STORE* sharedStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr) {
      // On failure the store stays empty and verification fails for every server.
      (void)X509_STORE_load_file(s, certBundlePath().c_str());
    }
    return s;
  }();
  return store;
}

}  // namespace

std::string certBundlePath() {
  // libcurl's configured default, which is what it would load itself; OpenSSL's default otherwise.
  static const std::string path = [] {
    std::string found;
    if (CURL* probe = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr) found = info;
      curl_easy_cleanup(probe);
    }
    if (found.empty()) found = X509_get_default_cert_file();
    return found;
  }();
  return path;
}

void useSharedCertStore(void* sslCtx) {
  X509_STORE* store = sharedStore();
  if (store != nullptr) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
  }
}

}  // namespace qrl::net
