#!/usr/bin/env python3
"""A small ACME authority on 127.0.0.1 for tests (RFC 8555 subset, RFC 8737).

It checks every JWS (ES256, nonce issued and unused, url, jwk or kid of a known
account), offers http-01 and tls-alpn-01 for each dns identifier and validates them
itself against 127.0.0.1 (HTTP on control "http_port" with the name as Host,
TLS on "tls_port" with SNI and ALPN acme-tls/1), then issues from its own
root and intermediate. Files in --dir:
  ca.pem          root of the authority's own HTTPS certificate (for ACME_CA_FILE)
  issuer_root.pem root of the certificates it issues
  control.json    read on every request: {"http_port", "tls_port",
                  "validity": [seconds before now, seconds after now],
                  "bad_nonce": count of next signed requests refused with badNonce,
                  "offer": ["http-01", "tls-alpn-01"]}
  stats.json      {"new_account": n, "accounts": n, "orders": n, "issued": [serials],
                   "validations": [{"type", "ok"}], "bad_nonce_sent": n}
"""
import argparse, base64, datetime, hashlib, http.client, json, os, secrets, socket, ssl, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import NameOID, ObjectIdentifier

ACME_ID = ObjectIdentifier("1.3.6.1.5.5.7.1.31")
LOCK = threading.RLock()
STATE = {"nonces": set(), "accounts": {}, "orders": {}, "authz": {}, "chall": {}, "certs": {}}
STATS = {"new_account": 0, "accounts": 0, "orders": 0, "issued": [], "validations": [], "bad_nonce_sent": 0}
ARGS = None
CA = {}


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def control():
    try:
        with open(os.path.join(ARGS.dir, "control.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save_stats():
    tmp = os.path.join(ARGS.dir, "stats.json.part")
    with open(tmp, "w") as f:
        json.dump(STATS, f)
    os.replace(tmp, os.path.join(ARGS.dir, "stats.json"))


def make_name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn, key, issuer_name, issuer_key):
    return (x509.CertificateBuilder().subject_name(make_name(cn)).issuer_name(issuer_name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now() - datetime.timedelta(days=1)).not_valid_after(now() + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(issuer_key, hashes.SHA256()))


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def setup_certificates():
    d = ARGS.dir
    tls_root_key = ec.generate_private_key(ec.SECP256R1())
    tls_root = make_ca("Fake ACME API Root", tls_root_key, make_name("Fake ACME API Root"), tls_root_key)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(make_name("127.0.0.1")).issuer_name(tls_root.subject)
            .public_key(leaf_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now() - datetime.timedelta(days=1)).not_valid_after(now() + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]), critical=False)
            .sign(tls_root_key, hashes.SHA256()))
    open(os.path.join(d, "ca.pem"), "wb").write(pem(tls_root))
    open(os.path.join(d, "tls.pem"), "wb").write(pem(leaf))
    open(os.path.join(d, "tls.key"), "wb").write(leaf_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    root_key = ec.generate_private_key(ec.SECP256R1())
    root = make_ca("Fake ACME Issuing Root", root_key, make_name("Fake ACME Issuing Root"), root_key)
    inter_key = ec.generate_private_key(ec.SECP256R1())
    inter = make_ca("Fake ACME Intermediate", inter_key, root.subject, root_key)
    open(os.path.join(d, "issuer_root.pem"), "wb").write(pem(root))
    open(os.path.join(d, "intermediate.pem"), "wb").write(pem(inter))
    CA.update(inter=inter, inter_key=inter_key)


def thumbprint(jwk):
    canon = json.dumps({"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]},
                       separators=(",", ":"), sort_keys=True)
    return b64u(hashlib.sha256(canon.encode()).digest())


def public_key(jwk):
    if jwk.get("kty") != "EC" or jwk.get("crv") != "P-256":
        raise ValueError("unsupported key")
    x = int.from_bytes(unb64u(jwk["x"]), "big")
    y = int.from_bytes(unb64u(jwk["y"]), "big")
    return ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()


def validate(chall, domain):
    c = control()
    ka = chall["token"] + "." + chall["thumb"]
    ok = False
    try:
        if chall["type"] == "http-01":
            conn = http.client.HTTPConnection("127.0.0.1", int(c.get("http_port", 0)), timeout=5)
            conn.request("GET", "/.well-known/acme-challenge/" + chall["token"], headers={"Host": domain})
            r = conn.getresponse()
            ok = r.status == 200 and r.read().decode().strip() == ka
            conn.close()
        else:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["acme-tls/1"])
            with socket.create_connection(("127.0.0.1", int(c.get("tls_port", 0))), timeout=5) as s:
                with ctx.wrap_socket(s, server_hostname=domain) as t:
                    der = t.getpeercert(binary_form=True)
                    alpn = t.selected_alpn_protocol()
            cert = x509.load_der_x509_certificate(der)
            names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)
            ext = cert.extensions.get_extension_for_oid(ACME_ID)
            want = b"\x04\x20" + hashlib.sha256(ka.encode()).digest()
            ok = alpn == "acme-tls/1" and names == [domain] and ext.critical and ext.value.value == want
    except Exception as e:  # a refused or broken answer fails the validation
        chall["detail"] = str(e)[:200]
    with LOCK:
        STATS["validations"].append({"type": chall["type"], "ok": ok})
        authz = STATE["authz"][chall["authz"]]
        chall["status"] = "valid" if ok else "invalid"
        authz["status"] = chall["status"]
        order = STATE["orders"][authz["order"]]
        if not ok:
            order["status"] = "invalid"
        elif all(STATE["authz"][a]["status"] == "valid" for a in order["authz"]):
            order["status"] = "ready"
        save_stats()


def issue(order, csr):
    c = control()
    before, after = c.get("validity", [3600, 90 * 86400])
    names = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)
    if sorted(names) != sorted(order["names"]) or not csr.is_signature_valid:
        raise ValueError("CSR names do not match the order")
    cert = (x509.CertificateBuilder().subject_name(make_name(names[0])).issuer_name(CA["inter"].subject)
            .public_key(csr.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now() - datetime.timedelta(seconds=before))
            .not_valid_after(now() + datetime.timedelta(seconds=after))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(CA["inter_key"], hashes.SHA256()))
    cid = secrets.token_hex(8)
    STATE["certs"][cid] = pem(cert) + pem(CA["inter"])
    STATS["issued"].append(format(cert.serial_number, "X"))
    return cid


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def nonce(self):
        n = secrets.token_urlsafe(16)
        with LOCK:
            STATE["nonces"].add(n)
        return n

    def send(self, status, body=None, ctype="application/json", headers=None):
        data = body if isinstance(body, bytes) else (json.dumps(body).encode() if body is not None else b"")
        self.send_response(status)
        self.send_header("Replay-Nonce", self.nonce())
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if data:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def problem(self, status, kind, detail):
        self.send(status, {"type": "urn:ietf:params:acme:error:" + kind, "detail": detail}, "application/problem+json")

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self.path == "/dir":
            b = self.base()
            self.send(200, {"newNonce": b + "/nonce", "newAccount": b + "/new-account", "newOrder": b + "/new-order",
                            "meta": {"termsOfService": b + "/terms"}})
        elif self.path == "/nonce":
            self.send(200 if self.command == "HEAD" else 204)
        else:
            self.problem(405, "malformed", "use POST")

    def verified(self):
        """The JWS payload (bytes) and account, or None after answering."""
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("Content-Type") != "application/jose+json":
            return self.problem(415, "malformed", "wrong content type")
        try:
            jws = json.loads(body)
            prot = json.loads(unb64u(jws["protected"]))
            sig = unb64u(jws["signature"])
        except (ValueError, KeyError):
            return self.problem(400, "malformed", "not a JWS")
        with LOCK:
            fresh = prot.get("nonce") in STATE["nonces"]
            STATE["nonces"].discard(prot.get("nonce"))
            c = control()
            if fresh and c.get("bad_nonce", 0) > STATS["bad_nonce_sent"]:
                STATS["bad_nonce_sent"] += 1
                save_stats()
                fresh = False
        if not fresh:
            return self.problem(400, "badNonce", "unknown nonce")
        if prot.get("alg") != "ES256" or prot.get("url") != self.base() + self.path:
            return self.problem(400, "malformed", "bad protected header")
        if ("jwk" in prot) == ("kid" in prot):
            return self.problem(400, "malformed", "exactly one of jwk and kid")
        if "jwk" in prot:
            if self.path != "/new-account":
                return self.problem(400, "malformed", "jwk only for new accounts")
            jwk, account = prot["jwk"], None
        else:
            account = STATE["accounts"].get(prot["kid"])
            if account is None:
                return self.problem(400, "accountDoesNotExist", "unknown kid")
            jwk = account["jwk"]
        if len(sig) != 64:
            return self.problem(400, "malformed", "bad signature size")
        try:
            der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            public_key(jwk).verify(der, (jws["protected"] + "." + jws["payload"]).encode(), ec.ECDSA(hashes.SHA256()))
        except (InvalidSignature, ValueError, KeyError):
            return self.problem(400, "malformed", "bad signature")
        return unb64u(jws["payload"]), jwk, account

    def do_POST(self):
        v = self.verified()
        if v is None:
            return
        payload, jwk, account = v
        path = self.path
        with LOCK:
            if path == "/new-account":
                return self.new_account(payload, jwk)
            if path == "/new-order":
                return self.new_order(payload, account)
            kind, _, ident = path.strip("/").partition("/")
            handler = {"authz": self.authz, "chall": self.chall, "finalize": self.finalize,
                       "order": self.order, "cert": self.cert}.get(kind)
            if handler is None:
                return self.problem(404, "malformed", "no such resource")
            return handler(ident, payload, account)

    def new_account(self, payload, jwk):
        STATS["new_account"] += 1
        thumb = thumbprint(jwk)
        kid = self.base() + "/acct/" + thumb
        if kid in STATE["accounts"]:
            return self.send(200, {"status": "valid"}, headers={"Location": kid})
        req = json.loads(payload or b"{}")
        if req.get("termsOfServiceAgreed") is not True:
            return self.problem(403, "userActionRequired", "terms not agreed")
        STATE["accounts"][kid] = {"jwk": jwk, "thumb": thumb, "contact": req.get("contact")}
        STATS["accounts"] += 1
        save_stats()
        self.send(201, {"status": "valid"}, headers={"Location": kid})

    def order_body(self, oid):
        o = STATE["orders"][oid]
        b = {"status": o["status"], "identifiers": [{"type": "dns", "value": n} for n in o["names"]],
             "authorizations": [self.base() + "/authz/" + a for a in o["authz"]],
             "finalize": self.base() + "/finalize/" + oid}
        if o.get("cert"):
            b["certificate"] = self.base() + "/cert/" + o["cert"]
        return b

    def new_order(self, payload, account):
        req = json.loads(payload)
        names = [i["value"] for i in req.get("identifiers", []) if i.get("type") == "dns"]
        if not names:
            return self.problem(400, "malformed", "no identifiers")
        oid = secrets.token_hex(8)
        offer = control().get("offer", ["http-01", "tls-alpn-01"])
        authz_ids = []
        for n in names:
            aid = secrets.token_hex(8)
            chall_ids = []
            for t in offer:
                cid = secrets.token_hex(8)
                STATE["chall"][cid] = {"type": t, "token": b64u(secrets.token_bytes(16)), "status": "pending",
                                       "authz": aid, "thumb": account["thumb"]}
                chall_ids.append(cid)
            STATE["authz"][aid] = {"name": n, "status": "pending", "chall": chall_ids, "order": oid}
            authz_ids.append(aid)
        STATE["orders"][oid] = {"names": names, "status": "pending", "authz": authz_ids}
        STATS["orders"] += 1
        save_stats()
        self.send(201, self.order_body(oid), headers={"Location": self.base() + "/order/" + oid})

    def chall_body(self, cid):
        c = STATE["chall"][cid]
        b = {"type": c["type"], "url": self.base() + "/chall/" + cid, "token": c["token"], "status": c["status"]}
        if c["status"] == "invalid":
            b["error"] = {"type": "urn:ietf:params:acme:error:unauthorized", "detail": c.get("detail", "mismatch")}
        return b

    def authz(self, aid, payload, account):
        a = STATE["authz"].get(aid)
        if a is None:
            return self.problem(404, "malformed", "no such authorization")
        self.send(200, {"status": a["status"], "identifier": {"type": "dns", "value": a["name"]},
                        "challenges": [self.chall_body(c) for c in a["chall"]]})

    def chall(self, cid, payload, account):
        c = STATE["chall"].get(cid)
        if c is None:
            return self.problem(404, "malformed", "no such challenge")
        if payload == b"{}" and c["status"] == "pending":
            c["status"] = "processing"
            threading.Thread(target=validate, args=(c, STATE["authz"][c["authz"]]["name"]), daemon=True).start()
        self.send(200, self.chall_body(cid), headers={"Link": "<%s/authz/%s>;rel=\"up\"" % (self.base(), c["authz"])})

    def finalize(self, oid, payload, account):
        o = STATE["orders"].get(oid)
        if o is None or o["status"] != "ready":
            return self.problem(403, "orderNotReady", "order not ready")
        try:
            csr = x509.load_der_x509_csr(unb64u(json.loads(payload)["csr"]))
            o["cert"] = issue(o, csr)
        except Exception as e:
            return self.problem(400, "badCSR", str(e)[:200])
        o["status"] = "valid"
        save_stats()
        self.send(200, self.order_body(oid), headers={"Location": self.base() + "/order/" + oid})

    def order(self, oid, payload, account):
        if oid not in STATE["orders"]:
            return self.problem(404, "malformed", "no such order")
        self.send(200, self.order_body(oid))

    def cert(self, cid, payload, account):
        if cid not in STATE["certs"]:
            return self.problem(404, "malformed", "no such certificate")
        self.send(200, STATE["certs"][cid], "application/pem-certificate-chain")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port-file", required=True)
    ARGS = p.parse_args()
    setup_certificates()
    save_stats()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(ARGS.dir, "tls.pem"), os.path.join(ARGS.dir, "tls.key"))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = ARGS.port_file + ".part"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
