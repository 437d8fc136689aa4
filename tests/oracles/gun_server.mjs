// An independent gRPC tunnel server on @grpc/grpc-js for the interop tests:
// each service, given as name=host:port, is a bidirectional-streaming call
// "Tun" whose messages (one bytes field, number 1) are relayed as raw bytes
// to a TCP connection to host:port, and back. The service's path is
// "/<name>/Tun"; a dotted name is a package and a service
// ("custom.Tunnel" -> "/custom.Tunnel/Tun"). The protocol buffers come from
// a .proto file through @grpc/proto-loader, not from our own encoder.
// Usage: node gun_server.mjs <port> [--tls cert key] name=host:port ...
import * as grpc from '@grpc/grpc-js';
import * as loader from '@grpc/proto-loader';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';

const args = process.argv.slice(2);
const port = args.shift();
let creds = grpc.ServerCredentials.createInsecure();
if (args[0] === '--tls') {
  const [, cert, key] = args.splice(0, 3);
  creds = grpc.ServerCredentials.createSsl(null, [
    { cert_chain: fs.readFileSync(cert), private_key: fs.readFileSync(key) },
  ], false);
}

const server = new grpc.Server();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gun-'));
for (const [i, arg] of args.entries()) {
  const [name, target] = arg.split('=');
  const dot = name.lastIndexOf('.');
  const pkg = dot < 0 ? '' : name.slice(0, dot);
  const svc = dot < 0 ? name : name.slice(dot + 1);
  const file = path.join(dir, `s${i}.proto`);
  fs.writeFileSync(file, `syntax = "proto3";\n${pkg ? `package ${pkg};\n` : ''}` +
    `message Hunk { bytes data = 1; }\nservice ${svc} { rpc Tun (stream Hunk) returns (stream Hunk); }\n`);
  let obj = grpc.loadPackageDefinition(loader.loadSync(file));
  for (const part of pkg ? pkg.split('.') : []) obj = obj[part];
  const [host, tport] = [target.slice(0, target.lastIndexOf(':')), target.slice(target.lastIndexOf(':') + 1)];
  server.addService(obj[svc].service, {
    Tun(call) {
      const sock = net.connect(Number(tport), host);
      call.on('data', (hunk) => sock.write(hunk.data));
      call.on('end', () => sock.end());
      call.on('error', () => sock.destroy());
      call.on('cancelled', () => sock.destroy());
      sock.on('data', (d) => {
        if (!call.write({ data: d })) {
          sock.pause();
          call.once('drain', () => sock.resume());
        }
      });
      sock.on('end', () => call.end());
      sock.on('error', () => call.end());
    },
  });
}
server.bindAsync(`127.0.0.1:${port}`, creds, (err, bound) => {
  if (err) {
    console.error(err.message);
    process.exit(1);
  }
  console.log(`listening on ${bound}`);
});
