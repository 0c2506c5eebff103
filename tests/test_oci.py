"""The container image as oci/build makes it, read from its archives: one
index naming both machines, each image FROM scratch with the packages'
program as its only file and entry point, run as a numeric user other than
root; the docker archives hold the same images; two builds give the same
bytes. The program taken from each layer runs to SCHED_IDLE: natively for
amd64, under qemu-user for arm64.

usage: test_oci.py BUILD-DIR SOURCE-DIR [CMAKE-ARG...]
BUILD-DIR is the musl preset's tree; the arm64 program is built beside it
with the CMake arguments, from the same source.
"""
import gzip
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import harness
from harness import SCHED_IDLE

INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
CONFIG = "application/vnd.oci.image.config.v1+json"
LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"
ARCHES = ("amd64", "arm64")
ELF_MACHINE = {"amd64": 0x3E, "arm64": 0xB7}
# How each machine's program runs here.
RUN = {"amd64": [], "arm64": ["/usr/bin/qemu-aarch64"]}


def arm64_tree():
    tree = os.path.join(BUILD, "oci-arm64")
    subprocess.run(["cmake", "-S", SOURCE, "-B", tree, "-DBUILD_TESTING=OFF",
                    "-DCMAKE_TOOLCHAIN_FILE=" +
                    os.path.join(SOURCE, "cmake", "linux-aarch64-musl.cmake"),
                    *CMAKE_ARGS], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree], check=True,
                   stdout=subprocess.DEVNULL)
    return tree


def build(out, cwd, **env):
    subprocess.run([os.path.join(SOURCE, "oci", "build"), out, BUILD, ARM64],
                   check=True, cwd=cwd, env={**os.environ, **env})
    return {f: open(os.path.join(out, f), "rb").read()
            for f in sorted(os.listdir(out))}


def packaged_program(tree, tmp):
    """usr/bin/idlespin as the tree's tarball holds it."""
    out = os.path.join(tmp, os.path.basename(tree))
    subprocess.run(["cpack", "-G", "TGZ", "-B", out, "--config",
                    os.path.join(tree, "CPackConfig.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    name, = [f for f in os.listdir(out) if f.endswith(".tar.gz")]
    with tarfile.open(os.path.join(out, name)) as tar:
        member, = [m for m in tar if m.name.endswith("/usr/bin/idlespin")]
        return tar.extractfile(member).read()


def members(data):
    """{name: (TarInfo, bytes)} of a tar."""
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name: (m, tar.extractfile(m).read() if m.isfile() else None)
                for m in tar}


class Layout:
    """The OCI archive's layout, its blobs checked against their digests."""

    def __init__(self, data):
        files = {name: body for name, (m, body) in members(data).items()}
        self.files = files
        self.index = json.loads(files["index.json"])
        self.blobs = {}
        for name, body in files.items():
            if name.startswith("blobs/"):
                self.blobs["sha256:" + name.rsplit("/", 1)[1]] = body

    def get(self, descriptor):
        return self.blobs[descriptor["digest"]]


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        cls.first = build(os.path.join(tmp, "first"), BUILD)
        # From elsewhere, later: the same bytes.
        time.sleep(1.1)
        cls.second = build(os.path.join(tmp, "second"), "/")
        cls.dated = build(os.path.join(tmp, "dated"), "/",
                          SOURCE_DATE_EPOCH="86400")
        with open(os.path.join(BUILD, "CPackConfig.cmake")) as f:
            cls.version = [l.split('"')[1] for l in f
                           if l.startswith("set(CPACK_PACKAGE_VERSION ")][0]
        cls.oci = Layout(cls.first[f"idlespin-{cls.version}-oci.tar"])
        cls.programs = {"amd64": packaged_program(BUILD, tmp),
                        "arm64": packaged_program(ARM64, tmp)}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def images(self):
        """{arch: (manifest, config, layer tar)} through the one index."""
        top, = self.oci.index["manifests"]
        both = json.loads(self.oci.get(top))
        got = {}
        for m in both["manifests"]:
            manifest = json.loads(self.oci.get(m))
            layer, = manifest["layers"]
            got[m["platform"]["architecture"]] = (
                manifest, json.loads(self.oci.get(manifest["config"])),
                gzip.decompress(self.oci.get(layer)))
        return got

    def test_what_is_made(self):
        v = self.version
        self.assertEqual(sorted(self.first), [f"idlespin-{v}-docker-amd64.tar",
                                              f"idlespin-{v}-docker-arm64.tar",
                                              f"idlespin-{v}-oci.tar"])

    def test_two_builds_same_bytes(self):
        self.assertEqual(sorted(self.first), sorted(self.second))
        for name in self.first:
            with self.subTest(name):
                self.assertTrue(self.first[name] == self.second[name])
                # SOURCE_DATE_EPOCH changes the dates, and only where they are.
                self.assertFalse(self.first[name] == self.dated[name])
        dated = Layout(self.dated[f"idlespin-{self.version}-oci.tar"])
        top, = dated.index["manifests"]
        for m in json.loads(dated.get(top))["manifests"]:
            config = json.loads(dated.get(json.loads(dated.get(m))["config"]))
            self.assertEqual(config["created"], "1970-01-02T00:00:00Z")
            self.assertEqual({h["created"] for h in config["history"]},
                             {"1970-01-02T00:00:00Z"})

    def test_layout_and_digests(self):
        """Every blob is named by its digest, every descriptor's size is its
        blob's, and nothing is left over."""
        self.assertEqual(json.loads(self.oci.files["oci-layout"]),
                         {"imageLayoutVersion": "1.0.0"})
        for digest, body in self.oci.blobs.items():
            self.assertEqual(digest, "sha256:" + hashlib.sha256(body).hexdigest())
        seen = set()

        def walk(d):
            self.assertEqual(len(self.oci.blobs[d["digest"]]), d["size"], d)
            seen.add(d["digest"])
            if d["mediaType"] in (INDEX, MANIFEST):
                body = json.loads(self.oci.blobs[d["digest"]])
                self.assertEqual(body["schemaVersion"], 2)
                for child in body.get("manifests", []) + body.get("layers", []):
                    walk(child)
                if "config" in body:
                    walk(body["config"])
        for d in self.oci.index["manifests"]:
            walk(d)
        self.assertEqual(seen, set(self.oci.blobs))

    def test_one_index_names_both_machines(self):
        top, = self.oci.index["manifests"]
        self.assertEqual(top["mediaType"], INDEX)
        self.assertEqual(top["annotations"],
                         {"org.opencontainers.image.ref.name":
                          f"idlespin:{self.version}"})
        both = json.loads(self.oci.get(top))
        self.assertEqual(both["mediaType"], INDEX)
        self.assertEqual([(m["mediaType"], m["platform"]) for m in both["manifests"]],
                         [(MANIFEST, {"architecture": a, "os": "linux"})
                          for a in ARCHES])

    def test_each_image_is_the_program_alone(self):
        """FROM scratch: one layer, the root and the packages' program, no
        shell; the program is the entry point, run as a numeric user other
        than root, killed at once when stopped."""
        for arch, (manifest, config, layer) in self.images().items():
            with self.subTest(arch):
                self.assertEqual(manifest["config"]["mediaType"], CONFIG)
                self.assertEqual([l["mediaType"] for l in manifest["layers"]], [LAYER])
                self.assertEqual(config["rootfs"], {
                    "type": "layers",
                    "diff_ids": ["sha256:" + hashlib.sha256(layer).hexdigest()]})
                self.assertEqual((config["architecture"], config["os"]),
                                 (arch, "linux"))
                self.assertEqual(config["config"], {
                    "User": "65534:65534", "Entrypoint": ["/idlespin"],
                    "StopSignal": "SIGKILL"})
                held = members(layer)
                self.assertEqual(sorted(held), [".", "idlespin"])
                root, _ = held["."]
                self.assertTrue(root.isdir())
                info, program = held["idlespin"]
                self.assertTrue(info.isfile())
                self.assertEqual((info.mode, info.uid, info.gid), (0o755, 0, 0))
                self.assertTrue(program == self.programs[arch],
                                "not the packages' program")
                self.assertEqual(int.from_bytes(program[18:20], "little"),
                                 ELF_MACHINE[arch])

    def test_docker_archives_hold_the_same_images(self):
        for arch, (manifest, config, layer) in self.images().items():
            with self.subTest(arch):
                held = members(self.first[f"idlespin-{self.version}-docker-{arch}.tar"])
                got, = json.loads(held["manifest.json"][1])
                # docker shows it as idlespin:VERSION.
                self.assertEqual(got["RepoTags"],
                                 [f"docker.io/library/idlespin:{self.version}"])
                self.assertEqual(json.loads(held[got["Config"]][1]), config)
                name, = got["Layers"]
                self.assertTrue(held[name][1] == layer, "another layer")

    def test_program_from_the_layer_reaches_sched_idle(self):
        for arch, (manifest, config, layer) in self.images().items():
            with self.subTest(arch), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "idlespin")
                with open(path, "wb") as f:
                    f.write(members(layer)["idlespin"][1])
                os.chmod(path, 0o755)
                with Idle([*RUN[arch], path]) as spinner:
                    self.assertTrue(spinner.alive())


class Idle(harness.Started):
    """Ready once its first thread, the program's own under qemu-user too,
    is at SCHED_IDLE."""
    wait = 20
    awaited = "SCHED_IDLE"

    def ready(self):
        return int(harness.stat(self.pid, thread=True)[41]) == SCHED_IDLE


if __name__ == "__main__":
    BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
    CMAKE_ARGS = sys.argv[3:]
    ARM64 = arm64_tree()
    del sys.argv[1:]
    unittest.main(verbosity=2)
