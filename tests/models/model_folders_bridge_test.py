"""The model list, the model status and the model load agree, in the real
program, on where a model is: one table of folder layouts (own folder, shared
folder, custom path, model-hub cache, the int8 variant with and without its
files) for Parakeet, GigaAM and Whisper, built from the fixture models.

For each layout and model id: `check_model_status` says installed, `get_models`
lists it installed with the same folder, and `load_model` finds it (it loads,
or fails for a reason other than "not found"), or all three say no.
"""
import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
LOAD_TIMEOUT_S = 120

PARAKEET_DIR = "nemo-parakeet-tdt-0.6b-v3-onnx"
PARAKEET_HUB = os.path.join(".cache", "huggingface", "hub", "models--istupakov--parakeet-tdt-0.6b-v3-onnx",
                            "snapshots", "r1")
GIGAAM_HUB = os.path.join(".cache", "huggingface", "hub", "models--istupakov--gigaam-v3-onnx", "snapshots", "r1")
SERVICE = {"parakeet-large": "parakeet", "parakeet-large-int8": "parakeet", "parakeet-medium": "parakeet",
           "gigaam-v3-int8": "gigaam", "tiny": "whisper-cpp", "base": "whisper-cpp"}
NOT_FOUND = {"parakeet": "Parakeet model not found: ", "gigaam": "GigaAM model not found: ",
             "whisper-cpp": "GGML model not found: "}


class ModelFoldersBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "ort_accelerator": "cpu", "language": "en"}, f)

        cls.start_app(ARGS.exe, bridge.E2E_ENV, prepare)
        cls.home = cls.app.dir
        # The fixtures under the home folder, where a custom model path may point.
        cls.tdt = os.path.join(cls.home, "fixture-tdt")
        shutil.copytree(os.path.join(ARGS.fixtures, "parakeet-tdt"), cls.tdt)
        cls.tiny = os.path.join(cls.home, "fixture-tiny.bin")
        shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-whisper.bin"), cls.tiny)

    # --- layouts ---

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def clear(self):
        for folder in ("models", "shared", ".cache"):
            shutil.rmtree(self.path(folder), ignore_errors=True)
        for key in ("custom_model_path", "shared_models_path"):
            self.assertTrue(self.engine("set_setting", {"key": key, "value": ""})["ok"])

    def parakeet_files(self, folder, full=True, int8=False):
        os.makedirs(folder, exist_ok=True)
        for name in ("vocab.txt", "config.json"):
            shutil.copyfile(os.path.join(self.tdt, "vocab.txt"), os.path.join(folder, name))
        names = []
        if full:
            names += [("encoder-model.onnx", "encoder-model.onnx"), ("decoder_joint-model.onnx",
                                                                    "decoder_joint-model.onnx")]
            open(os.path.join(folder, "encoder-model.onnx.data"), "wb").close()
        if int8:
            names += [("encoder-model.onnx", "encoder-model.int8.onnx"),
                      ("decoder_joint-model.onnx", "decoder_joint-model.int8.onnx")]
        for source, target in names:
            shutil.copyfile(os.path.join(self.tdt, source), os.path.join(folder, target))

    def gigaam_files(self, folder, model_name, vocab_name):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, model_name), "wb") as f:
            f.write(b"\0" * 1_000_000)  # large enough for the folder check, no ONNX graph
        with open(os.path.join(folder, vocab_name), "w") as f:
            f.write("<blk> 0\na 1\n")

    # --- the three views ---

    def load(self, model_id):
        deadline = time.time() + LOAD_TIMEOUT_S
        while True:
            answer = self.engine("load_model", {"model_id": model_id})
            queued = answer.get("ok") and answer["value"].get("status") == "queued"
            if not queued or time.time() > deadline:
                return answer
            time.sleep(0.2)

    def views(self, model_id):
        service = SERVICE[model_id]
        status = self.engine("check_model_status", {"model_id": model_id, "service": service})["value"]["installed"]
        entry = next(m for m in self.engine("get_models")["value"]["models"] if m["id"] == model_id)
        answer = self.load(model_id)
        found_by_load = answer.get("ok") or NOT_FOUND[service] not in answer.get("error", "")
        return status, entry["is_installed"], entry["path"], found_by_load, answer

    def check(self, layout, expected):
        """`expected`: model id -> the folder or file it must be found at, or None."""
        for model_id, where in expected.items():
            with self.subTest(layout=layout, model=model_id):
                status, listed, path, loaded, answer = self.views(model_id)
                self.assertEqual((status, listed, loaded), (where is not None,) * 3,
                                 (answer, path, self.app.output()[-3000:]))
                self.assertEqual(path, where)

    def test_the_list_the_status_and_the_load_agree_on_every_layout(self):
        own = self.path("models", "parakeet", PARAKEET_DIR)
        hub = self.path(PARAKEET_HUB)
        shared = self.path("shared", "parakeet", PARAKEET_DIR)

        self.clear()
        self.parakeet_files(own)
        self.check("own folder, full precision only",
                   {"parakeet-large": own, "parakeet-large-int8": None, "parakeet-medium": None})
        self.assertTrue(self.load("parakeet-large")["ok"], self.app.output()[-3000:])

        self.parakeet_files(own, full=True, int8=True)
        self.check("own folder, both precisions", {"parakeet-large": own, "parakeet-large-int8": own})

        self.clear()
        self.parakeet_files(own, full=False, int8=True)
        self.check("own folder, int8 only", {"parakeet-large": None, "parakeet-large-int8": own})

        self.clear()
        self.parakeet_files(hub)
        self.check("model-hub cache", {"parakeet-large": hub, "parakeet-large-int8": None})
        self.assertTrue(self.load("parakeet-large")["ok"], self.app.output()[-3000:])

        self.clear()
        self.parakeet_files(shared)
        self.assertTrue(self.engine("set_setting", {"key": "shared_models_path",
                                                    "value": self.path("shared")})["ok"])
        self.check("shared folder", {"parakeet-large": shared, "parakeet-large-int8": None})

        self.clear()
        self.assertTrue(self.engine("set_setting", {"key": "custom_model_path", "value": self.tdt})["ok"])
        # The custom folder answers for every Parakeet id and loads its own files.
        self.check("custom path", {"parakeet-large": self.tdt, "parakeet-large-int8": self.tdt,
                                   "parakeet-medium": self.tdt})

        self.clear()
        # A decoder replaced by a FIFO is never opened and waited on.
        self.parakeet_files(own)
        os.remove(os.path.join(own, "decoder_joint-model.onnx"))
        os.mkfifo(os.path.join(own, "decoder_joint-model.onnx"))
        started = time.time()
        error = self.load("parakeet-large")["error"]
        self.assertLess(time.time() - started, 60)
        self.assertIn("File at `" + os.path.join(own, "decoder_joint-model.onnx") + "` is not a regular file", error)
        self.assertNotIn("DirectM", error)

        self.clear()
        gigaam_own = self.path("models", "gigaam", "gigaam-v3-int8")
        self.gigaam_files(gigaam_own, "model.int8.onnx", "vocab.txt")
        self.check("GigaAM own folder", {"gigaam-v3-int8": gigaam_own})
        # Found, but no ONNX graph: the report names the file, in English
        # like the interface, and speaks of no provider this system lacks.
        error = self.load("gigaam-v3-int8")["error"]
        self.assertIn("The model file is damaged or incomplete. Delete it and download it again.", error)
        self.assertIn(os.path.join(gigaam_own, "model.int8.onnx"), error)
        self.assertNotIn("DirectM", error)

        self.clear()
        # The cache holds the repository's names, which no loader reads there.
        self.gigaam_files(self.path(GIGAAM_HUB), "v3_e2e_ctc.int8.onnx", "v3_e2e_ctc_vocab.txt")
        self.check("GigaAM model-hub cache", {"gigaam-v3-int8": None})

        self.clear()
        ggml = self.path("models", "ggml", "ggml-tiny.bin")
        os.makedirs(os.path.dirname(ggml))
        shutil.copyfile(self.tiny, ggml)
        self.check("Whisper own folder", {"tiny": ggml, "base": None})

        self.clear()
        shared_ggml = self.path("shared", "ggml", "ggml-tiny.bin")
        os.makedirs(os.path.dirname(shared_ggml))
        shutil.copyfile(self.tiny, shared_ggml)
        self.assertTrue(self.engine("set_setting", {"key": "shared_models_path",
                                                    "value": self.path("shared")})["ok"])
        self.check("Whisper shared folder", {"tiny": shared_ggml, "base": None})

        self.clear()
        self.assertTrue(self.engine("set_setting", {"key": "custom_model_path", "value": self.tiny})["ok"])
        self.check("Whisper custom path", {"tiny": self.tiny, "base": self.tiny})
        self.clear()


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
