// proxy-chain as a rotating gateway for the endpoint comparison (bench/endpoint_compare.py): every
// request and every CONNECT goes to the next upstream of the list in turn, chosen in the request hook.
//
//   node bench/gateways/proxy_chain.mjs PORT FIRST-LAST
//
// The upstreams are HTTP proxies on 127.0.0.1 at each port of the range. Prints "ready" once listening;
// ends on SIGTERM.
import { Server } from "proxy-chain";

const [port, range] = process.argv.slice(2);
const [first, last] = range.split("-").map(Number);
const upstreams = [];
for (let p = first; p <= (last || first); p++) upstreams.push(`http://127.0.0.1:${p}`);
let next = 0;

const server = new Server({
  host: "127.0.0.1",
  port: Number(port),
  verbose: false,
  prepareRequestFunction: () => {
    const upstreamProxyUrl = upstreams[next];
    next = (next + 1) % upstreams.length;
    return { upstreamProxyUrl };
  },
});
server.on("requestFailed", () => {});
await server.listen();
console.log("ready");
process.on("SIGTERM", () => {
  server.close(true).then(() => process.exit(0));
});
