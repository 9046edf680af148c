"""The real executable, through the loopback bridge, against requests that
would delete, overwrite, hand out or hang on files outside what they are for
(paths with NUL bytes, line feeds, pipes and over-long names for every
command that takes one; exports onto second names of the program's files and
into folders swapped with links; sound settings naming pipes and devices): a custom model
path naming someone else's file, model ids that are paths, exports and saves
over the program's own files, benchmark clips that are devices, pipes or
huge, an endless hallucination phrase, models folders that are not the
user's, folders opened outside the user's, and the temporary files of
interrupted settings writes left from an earlier run.
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, BridgeCase, E2E_ENV, parse_args, request  # noqa: E402

ARGS = None
HALLUCINATIONS = "whisper-hallucinations-ru.txt"


def user_folder(case, prefix="brimvale-user-"):
    """A folder of the user's own, outside the program's folders."""
    folder = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, folder, True)
    return folder


def outside_folder(case):
    """A folder outside every allowed root (not home, not the temporary folder)."""
    folder = tempfile.mkdtemp(prefix="brimvale-outside-", dir="/srv")
    case.addCleanup(shutil.rmtree, folder, True)
    return folder


def write(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FileGuardsBridgeTest(BridgeCase):
    """One program without a model at start, so no load holds delete_model."""

    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            os.makedirs(os.path.join(data_dir, "models", "ggml"))
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "service": "whisper-cpp"}, f)

        cls.start_app(ARGS.exe, prepare=prepare)
        # The start-up's model scan holds benchmarks back until it ends.
        cls.app.wait_for_start_up()

    def sim(self, action, body):
        status, _, answer = request(self.port, f"/sim/{action}", self.token, body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def delete_model(self, model_id):
        deadline = time.time() + 60
        while True:
            answer = self.engine("delete_model", {"model_id": model_id})
            if answer.get("value", {}).get("status") != "busy" or time.time() > deadline:
                return answer
            time.sleep(0.2)

    def own_file(self, name):
        return os.path.join(self.app.dir, name)

    def test_custom_model_path_accepts_only_a_model_of_the_users(self):
        victim = write(os.path.join(outside_folder(self), "victim.bin"), b"v" * 11_000_000)
        pipe = os.path.join(user_folder(self), "pipe.bin")
        os.mkfifo(pipe)
        small = write(os.path.join(user_folder(self), "small.bin"), b"tiny")
        before = read(self.own_file("settings.json"))
        refusals = {
            victim: f"Command error: Access denied: path '{victim}' is outside allowed directories",
            "/etc/shadow": "Command error: Access denied: path '/etc/shadow' is outside allowed directories",
            "/dev/zero": "Command error: Access denied: path '/dev/zero' is outside allowed directories",
            "/proc/self/mem": "Command error: Access denied: path '/proc/self/mem' is outside allowed directories",
            "models/x.bin": "Command error: Invalid value for 'custom_model_path': 'models/x.bin' is not an "
                            "absolute path",
            pipe: f"Command error: Invalid value for 'custom_model_path': '{pipe}' is not a model file or folder",
            small: "Command error: Invalid value for 'custom_model_path': Model file too small (4 bytes), "
                   "may be corrupted or incomplete",
        }
        # The reason each refusal is worded by on the page.
        reasons = {"models/x.bin": "not_absolute", pipe: "not_a_model_file", small: "not_a_model_file"}
        for value, error in refusals.items():
            with self.subTest(value):
                coded = ({"code": "refused_path", "reason": "outside_roots"} if "outside allowed" in error
                         else {"code": "invalid_argument", "reason": reasons[value]})
                self.assertEqual(self.engine("set_setting", {"key": "custom_model_path", "value": value}),
                                 {"ok": False, "error": error, **coded})
        self.assertEqual(read(self.own_file("settings.json")), before)
        self.assertEqual(read(victim), b"v" * 11_000_000)

    def test_local_llm_model_path_is_checked_by_every_settings_writer(self):
        folder = user_folder(self)
        pipe = os.path.join(folder, "pipe.gguf")
        os.mkfifo(pipe)
        not_gguf = write(os.path.join(folder, "notes.gguf"), b"not a model at all")
        zero_link = os.path.join(folder, "zero.gguf")
        os.symlink("/dev/zero", zero_link)
        prefix = "Command error: Invalid value for 'llm_local_model_path': "
        # Each hostile value and the start of its refusal.
        refusals = {
            "/dev/zero": "Command error: Access denied: path '/dev/zero' is outside allowed directories",
            "/proc/self/mem": "Command error: Access denied: path '/proc/self/mem' is outside allowed directories",
            zero_link: f"Command error: Access denied: path '{zero_link}' is outside allowed directories",
            "rel.gguf": prefix + "'rel.gguf' is not an absolute path",
            pipe: prefix + f"'{pipe}' is not a regular file",
            not_gguf: prefix + f"'{not_gguf}' is not a usable GGUF model: ",
        }
        before = read(self.own_file("settings.json"))
        for value, error in refusals.items():
            with self.subTest(value):
                single = self.engine("set_setting", {"key": "llm_local_model_path", "value": value})
                self.assertFalse(single["ok"], single)
                self.assertTrue(single["error"].startswith(error), single)
                bulk = self.engine("bulk_update_settings", {"updates": {"llm_local_model_path": value}})
                self.assertFalse(bulk["ok"], bulk)
                self.assertIn(error, bulk["error"])
                imported = os.path.join(folder, "import.json")
                with open(imported, "w") as f:
                    json.dump({"llm_local_model_path": value}, f)
                answer = self.engine("import_settings", {"path": imported})
                self.assertFalse(answer["ok"], answer)
                self.assertIn(error, answer["error"])
        self.assertEqual(read(self.own_file("settings.json")), before)
        # A real GGUF model of the user's own is taken.
        mine = os.path.join(folder, "mine.gguf")
        shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-llm.gguf"), mine)
        self.addCleanup(self.engine, "set_setting", {"key": "llm_local_model_path", "value": ""})
        self.assertTrue(self.engine("set_setting", {"key": "llm_local_model_path", "value": mine})["ok"])
        self.assertEqual(self.engine("get_setting", {"key": "llm_local_model_path"}), {"ok": True, "value": mine})

    def test_deleting_the_custom_model_forgets_it_and_keeps_the_file(self):
        mine = os.path.join(user_folder(self), "my-model.bin")
        shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-whisper.bin"), mine)
        self.assertTrue(self.engine("set_setting", {"key": "custom_model_path", "value": mine})["ok"])
        answer = self.delete_model("small")
        self.assertEqual(answer, {"ok": True, "value": {"success": True, "model_id": "small", "path": mine,
                                                        "forgotten": True}}, self.app.output())
        self.assertTrue(os.path.exists(mine))
        self.assertEqual(self.engine("get_setting", {"key": "custom_model_path"}), {"ok": True, "value": ""})

    def test_a_model_id_is_never_a_path(self):
        folder = user_folder(self)
        notes = write(os.path.join(folder, "notes.bin"))
        os.makedirs(os.path.join(folder, "Docs.bin"))
        write(os.path.join(folder, "Docs.bin", "letter.txt"))
        for model_id in (os.path.join(folder, "notes"), os.path.join(folder, "Docs"), "../../notes", "a\\b",
                         "..", "ggml/../../x"):
            with self.subTest(model_id):
                self.assertEqual(self.delete_model(model_id), {
                    "ok": False,
                    "error": f"Command error: Invalid model id '{model_id}': a model id cannot contain path "
                             "separators or '..'", "code": "invalid_argument"})
        self.assertTrue(os.path.exists(notes))
        self.assertTrue(os.path.exists(os.path.join(folder, "Docs.bin", "letter.txt")))
        # A real id still deletes its file in the models folder.
        model = write(os.path.join(self.app.dir, "models", "ggml", "ggml-base.bin"))
        answer = self.delete_model("base")
        self.assertEqual(answer, {"ok": True, "value": {"success": True, "model_id": "base", "path": model}})
        self.assertFalse(os.path.exists(model))

    def test_writes_over_the_programs_own_files_are_refused(self):
        history = self.own_file("history.db")
        self.assertTrue(self.engine("get_history", {})["ok"])
        settings = self.own_file("settings.json")
        schema_folder = os.path.dirname(os.path.realpath(ARGS.exe))
        never_written = os.path.join(schema_folder, f"bv-guard-{os.getpid()}.txt")
        before = {path: read(path) for path in (history, settings)}
        attempts = [
            ("export_diagnostics", history),
            ("export_diagnostics", os.path.join(self.app.dir, "logs", "brimvale.log")),
            ("export_diagnostics", never_written),
            ("export_history", self.own_file("history-backup.json")),
            ("export_settings", settings),
        ]
        for command, path in attempts:
            with self.subTest(command=command, path=path):
                self.assertEqual(self.engine(command, {"path": path}), {
                    "ok": False,
                    "error": f"Command error: Refusing to write into the program's own folder: '{path}'", "code": "refused_path", "reason": "own_folder"})
        self.sim("dialog", {"choose": settings})
        self.assertEqual(self.engine("save_text_file", {"content": "{}"}), {
            "ok": False, "error": f"Command error: Refusing to write into the program's own folder: '{settings}'", "code": "refused_path", "reason": "own_folder"})
        for path, content in before.items():
            self.assertEqual(read(path), content, path)
        self.assertFalse(os.path.exists(never_written))
        self.assertFalse(os.path.exists(self.own_file("history-backup.json")))
        self.assertTrue(self.engine("set_setting", {"key": "language", "value": "en"})["ok"])
        # The user's own folder still takes every export.
        folder = user_folder(self)
        for command, name in (("export_diagnostics", "diag.txt"), ("export_history", "history.json"),
                              ("export_settings", "settings.json")):
            with self.subTest(command=command):
                answer = self.engine(command, {"path": os.path.join(folder, name)})
                self.assertTrue(answer["ok"], answer)
                self.assertTrue(os.path.exists(os.path.join(folder, name)))

    def test_benchmark_clip_must_be_a_regular_file_of_the_user(self):
        folder = user_folder(self)
        pipe = os.path.join(folder, "clip.wav")
        os.mkfifo(pipe)
        huge = os.path.join(folder, "huge.wav")
        with open(huge, "wb") as f:
            f.truncate(201 * 1024 * 1024)  # sparse: no disk used
        refusals = {
            "/dev/zero": "Command error: Access denied: path '/dev/zero' is outside allowed directories",
            "/proc/self/environ": "Command error: Access denied: path '/proc/self/environ' is outside allowed "
                                  "directories",
            pipe: f"Command error: Not a regular file: '{pipe}'",
            folder: f"Command error: Not a regular file: '{folder}'",
            huge: "Engine error: perf_test: audio file is too large (201 MB, limit 200 MB)",
        }
        for path, error in refusals.items():
            with self.subTest(path):
                started = time.time()
                # A path outside the allowed folders is refused as such; the others are values to correct.
                coded = ({"code": "refused_path", "reason": "outside_roots"} if "outside allowed" in error
                         else {"code": "invalid_argument"})
                self.assertEqual(self.engine("run_perf_test", {"audio_path": path}), {"ok": False, "error": error, **coded})
                self.assertLess(time.time() - started, 5)
        # Nothing is left running: the next test starts, and cancel ends it.
        self.assertEqual(self.engine("cancel_perf_test"), {"ok": True, "value": {"status": "no_bench_running"}})
        started = self.engine("run_perf_test", {"mode": "models", "model_ids": ["missing"]})
        self.assertTrue(started["ok"], started)
        self.assertEqual(self.engine("cancel_perf_test")["ok"], True)
        deadline = time.time() + 120
        again = self.engine("run_perf_test", {"mode": "models", "model_ids": ["missing"]})
        while not again["ok"] and ("already running" in again["error"] or "still loading" in again["error"]) \
                and time.time() < deadline:
            time.sleep(0.2)
            again = self.engine("run_perf_test", {"mode": "models", "model_ids": ["missing"]})
        self.assertTrue(again["ok"], again)
        self.engine("cancel_perf_test")
        while self.engine("cancel_perf_test")["value"]["status"] != "no_bench_running" and time.time() < deadline:
            time.sleep(0.2)

    def test_hallucination_phrases_are_capped_and_kept_in_the_data_folder(self):
        shipped = os.path.join(os.path.dirname(os.path.realpath(ARGS.exe)), "data", HALLUCINATIONS)
        shipped_before = read(shipped) if os.path.exists(shipped) else None
        self.assertEqual(self.engine("add_hallucination", {"phrase": "x" * 5_000_000}), {
            "ok": False, "error": "Engine error: Phrase too long (5000000 characters, limit 300)", "code": "invalid_argument"})
        self.assertEqual(self.engine("add_hallucination", {"phrase": "one\ntwo"}), {
            "ok": False, "error": "Engine error: Phrase must be a single line", "code": "invalid_argument"})
        phrase = f"guard phrase {os.getpid()}"
        answer = self.engine("add_hallucination", {"phrase": phrase})
        if shipped_before is None:
            self.skipTest("no phrase list beside the executable")
        self.assertTrue(answer["ok"] and answer["value"]["success"], answer)
        self.assertIn(phrase.encode(), read(self.own_file(HALLUCINATIONS)))
        self.assertEqual(read(shipped), shipped_before)

    def test_models_folder_settings_take_only_a_folder_of_the_users(self):
        pipe = os.path.join(user_folder(self), "pipe")
        os.mkfifo(pipe)
        not_abs = "Command error: Invalid value for 'shared_models_path': '{}' is not an absolute folder path"
        system = ("Command error: Invalid value for 'shared_models_path': '{}' is the file-system root or a "
                  "system folder; choose a folder of your own for models")
        # Each refusal carries the code and the reason the page words it by.
        system_folder = {"code": "refused_path", "reason": "system_folder"}
        not_absolute = {"code": "invalid_argument", "reason": "not_absolute"}
        refusals = {
            "/opt": (system.format("/opt"), system_folder), "/home": (system.format("/home"), system_folder),
            "/srv": (system.format("/srv"), system_folder), "/mnt/": (system.format("/mnt/"), system_folder),
            "-rf": (not_abs.format("-rf"), not_absolute), "relative/dir": (not_abs.format("relative/dir"), not_absolute),
            "/tmp/a\nb": ("Command error: Invalid value for 'shared_models_path': a folder path cannot contain "
                          "control characters", {"code": "invalid_argument", "reason": "control_characters"}),
            pipe: (f"Command error: Invalid value for 'shared_models_path': '{pipe}' is not a folder",
                   {"code": "invalid_argument", "reason": "not_a_folder"}),
            "/srv/brimvale-nowhere/models": ("Command error: Invalid value for 'shared_models_path': "
                                             "'/srv/brimvale-nowhere/models' does not exist (a new models folder can "
                                             "only be made inside your home folder)",
                                             {"code": "refused_path", "reason": "folder_not_creatable"}),
        }
        for value, (error, coded) in refusals.items():
            with self.subTest(value):
                self.assertEqual(self.engine("set_setting", {"key": "shared_models_path", "value": value}),
                                 {"ok": False, "error": error, **coded})
        folder = user_folder(self)
        self.addCleanup(self.engine, "set_setting", {"key": "shared_models_path", "value": ""})
        self.assertTrue(self.engine("set_setting", {"key": "shared_models_path", "value": folder})["ok"])
        new_in_home = os.path.join(self.app.dir, "my-models")
        self.assertTrue(self.engine("set_setting", {"key": "local_models_path", "value": new_in_home})["ok"])

    def test_open_folder_path_opens_only_the_users_folders(self):
        for path in ("/etc", "/proc/self"):
            with self.subTest(path):
                self.assertEqual(self.engine("open_folder_path", {"path": path}), {
                    "ok": False, "error": f"Command error: Access denied: path '{path}' is outside allowed "
                                          "directories", "code": "refused_path", "reason": "outside_roots"})
        folder = user_folder(self)
        self.assertEqual(self.engine("open_folder_path", {"path": folder}),
                         {"ok": True, "value": {"success": True, "path": folder}})


    def path_commands(self, path):
        """Every command that takes a path from the page, each with `path`."""
        return [
            ("export_diagnostics", {"path": path}),
            ("export_settings", {"path": path}),
            ("import_settings", {"path": path}),
            ("read_text_file", {"path": path}),
            ("export_history", {"path": path, "format": "md"}),
            ("get_audio_tracks", {"path": path}),
            ("transcribe_file", {"path": path}),
            ("run_perf_test", {"audio_path": path}),
            ("open_folder_path", {"path": path}),
            ("open_model_folder", {"path": path}),
            ("add_custom_model", {"model_path": path}),
            ("import_external_model", {"model_id": "small", "source_path": path}),
            ("link_external_model", {"engine": "whisper", "model_id": "small",
                                     "files": [{"local_name": "ggml-small.bin", "source_path": path}]}),
            ("save_transcription_files", {"items": [{"path": path, "text": "t"}]}),
        ] + [("set_setting", {"key": key, "value": path})
             for key in ("custom_model_path", "shared_models_path", "audio_feedback_start_sound",
                         "audio_feedback_stop_sound", "audio_feedback_error_sound")]

    def test_hostile_paths_get_an_answer_from_every_path_command_while_others_answer(self):
        folder = user_folder(self)
        media = write(os.path.join(folder, "a"))
        pipe = os.path.join(folder, "pipe.wav")
        os.mkfifo(pipe)
        probes = {
            "NUL": media + "\u0000x",
            "line feed": os.path.join(folder, "a\nb.wav"),
            "pipe": pipe,
            "4 KB name": os.path.join(folder, "n" * 4096),
        }
        history_before = self.engine("get_history", {})["value"]["total"]
        settings_before = read(self.own_file("settings.json"))
        answers, slow = [], []
        done = threading.Event()

        def probe():
            try:
                for what, path in probes.items():
                    for command, params in self.path_commands(path):
                        started = time.time()
                        answer = self.engine(command, params)
                        answers.append((what, command, params, answer))
                        if time.time() - started > 10:
                            slow.append((what, command))
            finally:
                done.set()

        worker = threading.Thread(target=probe)
        worker.start()
        # The other calls answer while the probes run.
        others = 0
        while not done.is_set():
            for command in ("get_settings", "get_history", "get_models"):
                self.assertTrue(self.engine(command, {})["ok"], command)
                others += 1
        worker.join()
        self.assertGreater(others, 0)
        self.assertEqual(slow, [])
        self.assertEqual(len(answers), len(probes) * len(self.path_commands("x")))
        for what, command, params, answer in answers:
            with self.subTest(what=what, command=command):
                if what != "pipe":
                    # A path no file can have is refused, whatever the command.
                    self.assertFalse(answer["ok"] and answer["value"].get("written", 0) != 0, answer)
                    if command != "save_transcription_files":
                        self.assertFalse(answer["ok"], answer)
                        self.assertRegex(answer["error"], r"Invalid path|control characters|a name in the path|"
                                                          r"Invalid value|Invalid file name|Access denied", answer)
        self.assertEqual(read(self.own_file("settings.json")), settings_before)
        self.assertEqual(self.engine("get_history", {})["value"]["total"], history_before)
        self.assertEqual(sorted(os.listdir(folder)), ["a", "pipe.wav"])

    def test_exports_onto_second_names_of_the_programs_files_are_refused(self):
        self.assertTrue(self.engine("get_history", {})["ok"])
        folder = user_folder(self)
        history = self.own_file("history.db")
        settings = self.own_file("settings.json")
        before = {path: read(path) for path in (history, settings)}
        attempts = []
        for name, own in (("notes.md", history), ("settings-copy.json", settings)):
            link = os.path.join(folder, name)
            try:
                os.link(own, link)
            except OSError as e:
                self.skipTest(f"no hard links from {folder} to the data folder: {e}")
            attempts += [(command, link) for command in ("export_history", "export_diagnostics", "export_settings")]
        for command, path in attempts:
            with self.subTest(command=command, path=path):
                self.assertEqual(self.engine(command, {"path": path, "format": "markdown"}), {
                    "ok": False,
                    "error": f"Command error: Refusing to write into the program's own folder: '{path}'",
                    "code": "refused_path", "reason": "own_folder"})
        for command in ("read_text_file", "import_settings"):
            path = os.path.join(folder, "settings-copy.json")
            if command == "read_text_file":
                self.assertEqual(self.engine(command, {"path": path}), {
                    "ok": False, "error": f"Command error: Refusing to read the program's own file: '{path}'",
                    "code": "refused_path"})
        self.assertEqual(self.engine("read_text_file", {"path": settings}), {
            "ok": False, "error": f"Command error: Refusing to read the program's own file: '{settings}'",
            "code": "refused_path"})
        for path, content in before.items():
            self.assertEqual(read(path), content, path)

    def test_an_export_into_a_folder_swapped_with_a_link_never_reaches_the_data_folder(self):
        self.assertTrue(self.engine("get_history", {})["ok"])
        history = self.own_file("history.db")
        before = read(history)
        folder = user_folder(self)
        swapped = os.path.join(folder, "d")
        real, link = swapped + ".real", swapped + ".link"
        os.mkdir(swapped)
        os.symlink(self.app.dir, link)
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                os.rename(swapped, real)
                os.rename(link, swapped)
                os.rename(swapped, link)
                os.rename(real, swapped)

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            for _ in range(100):
                self.engine("export_diagnostics", {"path": os.path.join(swapped, "history.db")})
        finally:
            stop.set()
            swapper.join()
        self.assertEqual(read(history), before)
        self.assertTrue(self.engine("get_history", {})["ok"])
        self.assertEqual([n for n in os.listdir(self.app.dir) if n.endswith(".tmp")], [])


class SoundPathsTest(BridgeCase):
    """Sound settings that name a pipe and a device, as an older version or a
    hand edit could have stored them: the program starts, and every cue is the
    built-in one."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="brimvale-sounds-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.pipe = os.path.join(cls.folder, "snd.fifo")
        os.mkfifo(cls.pipe)

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "service": "openai",
                           "audio_feedback_start_enabled": True, "audio_feedback_stop_enabled": True,
                           "audio_feedback_start_sound": cls.pipe, "audio_feedback_stop_sound": "/dev/zero"}, f)

        cls.start_app(ARGS.exe, prepare=prepare)

    def sounds_played(self):
        status, _, answer = request(self.port, "/sim/state", self.token)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)["sounds_played"]

    def test_dictation_starts_and_stops_with_the_built_in_cues(self):
        for _ in range(2):
            played = self.sounds_played()
            self.assertEqual(self.engine("start_recording", {}), {"ok": True, "value": {"status": "recording"}})
            time.sleep(0.3)  # longer than a press that counts as a cancel
            self.assertTrue(self.engine("stop_recording")["ok"])
            deadline = time.time() + 20
            while time.time() < deadline and self.sounds_played() < played + 2:
                time.sleep(0.05)
            self.assertEqual(self.sounds_played(), played + 2)
        self.assertIn("Custom sound not used", self.app.logged())

    def test_every_sound_setting_refuses_what_cannot_be_a_cue(self):
        shadow_like = write(os.path.join(self.folder, "shadow"), b"root:*:19000:0:99999:7:::\n")
        refusals = {
            self.pipe: f"'{self.pipe}' is not a regular file",
            "/dev/zero": "'/dev/zero' is not a regular file",
            shadow_like: f"'{shadow_like}' is not a WAV sound: ",
            "relative.wav": "'relative.wav' is not an absolute path",
            "x\ny": "a sound path cannot contain control characters",
            "/tmp/a\u0000b": "a sound path cannot contain control characters",
        }
        for key in ("audio_feedback_start_sound", "audio_feedback_stop_sound", "audio_feedback_error_sound"):
            for value, why in refusals.items():
                with self.subTest(key=key, value=value):
                    answer = self.engine("set_setting", {"key": key, "value": value})
                    self.assertFalse(answer["ok"], answer)
                    self.assertTrue(answer["error"].startswith(f"Command error: Invalid value for '{key}': {why}"),
                                    answer)
        # The preview says why the chosen file is not played, at once.
        self.assertEqual(self.engine("preview_sound", {"sound_type": "start"}), {
            "ok": False, "error": f"Audio device error: Sound could not be played: '{self.pipe}' is not a regular file",
            "code": "invalid_argument"})
        self.assertEqual(self.engine("preview_sound", {"sound_type": "error"}), {"ok": True, "value": {"success": True}})


class StaleSettingsTempsTest(unittest.TestCase):
    def test_temporary_files_of_interrupted_writes_are_removed_at_start(self):
        old = [f".settings.json.{i:016x}.tmp" for i in range(3)]
        fresh = ".settings.json.00000000000000ff.tmp"
        unrelated = ".settings.json.keep.tmp"

        def prepare(data_dir):
            for name in old + [fresh, unrelated]:
                write(os.path.join(data_dir, name), b"{")
            an_hour_ago = time.time() - 3600
            for name in old + [unrelated]:
                os.utime(os.path.join(data_dir, name), (an_hour_ago, an_hour_ago))

        app = App(ARGS.exe, E2E_ENV, prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        left = sorted(n for n in os.listdir(app.dir) if n.startswith(".settings.json."))
        self.assertEqual(left, sorted([fresh, unrelated]), app.output())


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
