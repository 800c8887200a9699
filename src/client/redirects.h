// How far a client's calls follow redirects.
#pragma once

namespace vux::client {

class Client;

// Redirects followed by the client's JSON calls and StreamGet, which carry
// the access token: 10 by default; 0 takes a redirect reply as the final one.
void SetMaxRedirects(Client& c, int n);

}  // namespace vux::client
