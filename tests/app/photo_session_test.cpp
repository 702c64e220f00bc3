// The photo editor's operations: loading, rendering, editing, saving and leaving, on the EGL context.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <stb_image.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photo_fixture.h"

namespace media {
namespace {

using apptest::PhotoSessionFixture;
using apptest::testPhoto;
using apptest::twoNodeVersion;
using nlohmann::json;

// The preview's lit texels and their summed brightness.
struct TexelCount {
  // A texel counts as lit when any of its red, green or blue bytes is nonzero, but brightness adds
  // up only the red byte, so a texel of (0, 0, 5) is lit yet adds nothing to the sum.
  size_t lit = 0;
  uint64_t brightness = 0;
};

// Reads level 0 of the texture back as RGBA bytes into a buffer sized for kPreviewWidth ×
// kPreviewHeight, so the texture must have the preview's size; the binding is reset to 0
// afterwards.
TexelCount countTexels(GLuint texture) {
  std::vector<uint8_t> rgba(size_t{kPreviewWidth} * kPreviewHeight * 4);
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  TexelCount count;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    count.lit += (rgba[i] | rgba[i + 1] | rgba[i + 2]) != 0;
    count.brightness += rgba[i];
  }
  return count;
}

class PhotoSessionTest : public PhotoSessionFixture {};

// Each case records how far loadPhoto moved the shared progress before it stopped: 5 for a missing
// file, 15 for depth that is too short, and 80 for both the rejected single-node version and the
// accepted one, so a valid load also ends at 80 here.
TEST_F(PhotoSessionTest, LoadJobReportsHowFarItGotAndWhy) {
  pcpwrite::Photo shortDepth = testPhoto();
  // Ten depth values, far fewer than the picture's pixels, so the load fails at the depth stage.
  shortDepth.depth.resize(10);
  // A version whose grayscale_sliders hold only one node, which the load rejects with
  // kInvalidPhotoParams.
  const json single = {{"versions", {{"1", {{"grayscale_sliders", {{{"position", 0.5}, {"grayscale", 1.0}}}}}}}}};
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string version;
    int progress;
    std::string error;  // empty: success; "*": any message
  };
  const std::vector<Case> cases = {
      {"missing file", temp / "none.pcp", "原始版本", 5, "*"},
      {"depth shorter than the picture", write("short.pcp", shortDepth), "原始版本", 15, "*"},
      {"a single node", write("single.pcp", testPhoto(), single), "1", 80, kInvalidPhotoParams},
      {"the version's parameters", write("good.pcp", testPhoto(), {{"versions", {{"2", twoNodeVersion()}}}}), "2", 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> progress{0};
    // The cancel check always answers false, so each load runs until it finishes or fails by
    // itself.
    const PhotoLoad load = loadPhoto(apptest::photoItem(c.file), c.version, progress, [] { return false; });
    EXPECT_EQ(progress.load(), c.progress);
    // "*" checks only that some message was set, not which one.
    if (c.error == "*") {
      EXPECT_FALSE(load.error.empty());
    } else {
      EXPECT_EQ(load.error, c.error);
    }
  }
}

TEST_F(PhotoSessionTest, LoadedVersionRendersWithFullProgressAndItsNote) {
  const auto file = write("shot.pcp", testPhoto(), {{"versions", {{"3", twoNodeVersion(4.0, "第三版")}}}});
  session->open(apptest::photoItem(file), "3");
  EXPECT_TRUE(session->loading);
  // The output folder is set to the photo's folder as soon as open is called, before the load
  // finishes.
  EXPECT_EQ(session->outputFolder, temp.path().string());
  ASSERT_NO_FATAL_FAILURE(waitForLoad());
  ASSERT_TRUE(session->renderer) << session->message;
  EXPECT_EQ(session->message, "");
  // The session's own progress reads 100 once the load has been taken, unlike loadPhoto's 80.
  EXPECT_EQ(session->progress->load(), 100);
  EXPECT_FLOAT_EQ(session->params.currentPointSize, 4.0f);
  ASSERT_EQ(session->params.nodes.size(), 2u);
  EXPECT_EQ(session->noteText(), "第三版");
  // Right after the load, the saved snapshot equals the current parameters' JSON, so nothing
  // counts as edited.
  EXPECT_EQ(session->savedParams, session->params.json().dump());
  EXPECT_FALSE(session->dirty());

  // Rendering is deferred: the load sets needsRender, and only renderIfNeeded draws and clears it.
  ASSERT_TRUE(session->needsRender);
  session->renderIfNeeded();
  EXPECT_FALSE(session->needsRender);
  ASSERT_NE(session->previewTexture, 0u) << session->message;
  const TexelCount before = countTexels(session->previewTexture);
  // More than 1000 lit texels shows that the preview actually drew the point cloud.
  EXPECT_GT(before.lit, 1000u);
  // The far node at gray 0 darkens the wall: a new picture replaces the old one.
  session->params.nodes[1].gray = 0.0f;
  // The field is changed directly, so paramsEdited is needed to request the new render and mark
  // the session dirty.
  session->paramsEdited();
  session->renderIfNeeded();
  EXPECT_LT(countTexels(session->previewTexture).brightness, before.brightness);
  EXPECT_TRUE(session->dirty());
}

TEST_F(PhotoSessionTest, FailedOrCancelledLoadsLeaveNothingToEditOrExport) {
  const json single = {{"versions", {{"1", {{"grayscale_sliders", {{{"position", 0.5}, {"grayscale", 1.0}}}}}}}}};
  // A good photo is loaded first, so the test can show that the failed load that follows throws it
  // away.
  ASSERT_NO_FATAL_FAILURE(openLoaded(write("good.pcp", testPhoto())));
  session->open(apptest::photoItem(write("single.pcp", testPhoto(), single)), "1");
  ASSERT_NO_FATAL_FAILURE(waitForLoad());
  EXPECT_EQ(session->message, kInvalidPhotoParams);
  EXPECT_FALSE(session->renderer);
  EXPECT_TRUE(session->capture.points.empty()) << "the previous photo is gone";
  EXPECT_FALSE(session->dirty());
  // With no renderer there is nothing to export, and leave succeeds because nothing is dirty.
  EXPECT_FALSE(session->canStartExport(queue));
  EXPECT_TRUE(session->leave());

  // Reopens the good photo and cancels at once; the 50 polls of about 2 ms each give a late result
  // time to arrive, which must then be ignored.
  session->open(apptest::photoItem(temp / "good.pcp"), "原始版本");
  session->cancelLoading();
  EXPECT_FALSE(session->loading);
  for (int i = 0; i < 50; ++i) {
    session->poll(queue);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(session->renderer);
  EXPECT_EQ(session->message, "");
  EXPECT_FALSE(session->dirty());
}

TEST_F(PhotoSessionTest, EditedValuesAreBroughtBackIntoTheSlidersRanges) {
  ASSERT_NO_FATAL_FAILURE(openLoaded(write("shot.pcp", testPhoto())));
  struct Case {
    // A pointer to member lets one loop cover several float fields of PhotoParams.
    float PhotoParams::*field;
    float value;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cases show the ranges: render point size 0.1 to 50, current point size at most 50,
  // sampling ratio at least 0.2 with NaN replaced by 1.0, and maximum display distance 0.1 to 15.
  const std::vector<Case> cases = {
      {&PhotoParams::renderPointSize, 0.0f, 0.1f},    {&PhotoParams::renderPointSize, 80.0f, 50.0f},
      {&PhotoParams::currentPointSize, 60.0f, 50.0f}, {&PhotoParams::samplingRatio, nan, 1.0f},
      {&PhotoParams::samplingRatio, 0.05f, 0.2f},     {&PhotoParams::samplingRatio, 0.5f, 0.5f},
      {&PhotoParams::maxDisplayDistance, 20.0f, 15.0f}, {&PhotoParams::maxDisplayDistance, 0.0f, 0.1f},
  };
  for (const Case& c : cases) {
    // Cleared before each case, so each case shows that its own edit requested a render.
    session->needsRender = false;
    session->params.*c.field = c.value;
    session->paramsEdited();
    EXPECT_FLOAT_EQ(session->params.*c.field, c.expected) << c.value;
    EXPECT_TRUE(session->needsRender);
  }
}

TEST_F(PhotoSessionTest, StripSelectsAddsUpToThirtyTwoAndDeletesDownToTwo) {
  // "D2" 3 with a maximum of 6: the default nodes at 0, 0.5 and 1.
  ASSERT_NO_FATAL_FAILURE(openLoaded(write("shot.pcp", testPhoto({{"D2", 3}, {"max_display_distance", 6}}))));
  ASSERT_EQ(session->params.nodes.size(), 3u);
  EXPECT_FLOAT_EQ(session->params.nodes[1].position, 0.5f);
  // Nodes are drawn 12 px in from each end, so x = 100 + 12 + position × 400: position 0 is at
  // 112, 0.5 at 312 and 1 at 512.
  const NodeStrip strip{100.0f, 200.0f, 424.0f};  // 400 pixels from position 0 to 1
  const float middle = 227.0f;
  session->needsRender = false;

  // The click is 8 px off in both directions, about 11.3 px from the node at 312, so it selects
  // that node without adding one or requesting a render.
  session->clickStrip(strip, 312.0f + 8.0f, middle + 8.0f);  // within 12 px of the middle node
  EXPECT_EQ(session->selectedNode, 1);
  EXPECT_FALSE(session->needsRender);

  // (212 − 112) / 400 = 0.25; the new node is appended at the end with gray 0.5 and the next id,
  // 4, and it becomes the selected node.
  session->clickStrip(strip, 212.0f, middle);  // empty space at 0.25
  ASSERT_EQ(session->params.nodes.size(), 4u);
  EXPECT_FLOAT_EQ(session->params.nodes[3].position, 0.25f);
  EXPECT_FLOAT_EQ(session->params.nodes[3].gray, 0.5f);
  EXPECT_EQ(session->params.nodes[3].id, 4);
  EXPECT_EQ(session->selectedNode, 3);
  EXPECT_TRUE(session->needsRender);
  // Two nodes within reach: the later one in stored order is taken.
  session->clickStrip(strip, 214.0f, middle);
  EXPECT_EQ(session->selectedNode, 3);
  // x 50 lies left of 112 and is clamped to position 0, which adds another node at the back.
  session->clickStrip(strip, 50.0f, middle);  // left of the strip's start: position 0
  EXPECT_FLOAT_EQ(session->params.nodes.back().position, 0.0f);
  // Typed values stay within the node's range, so a saved version stays readable.
  session->moveSelectedNode(1.5f);
  EXPECT_FLOAT_EQ(session->params.nodes.back().position, 1.0f);
  session->setSelectedNodeGray(-2.0f);
  EXPECT_FLOAT_EQ(session->params.nodes.back().gray, 0.0f);
  // A NaN gray leaves the previous value, 0.0, unchanged.
  session->setSelectedNodeGray(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FLOAT_EQ(session->params.nodes.back().gray, 0.0f);
  EXPECT_TRUE(validPhotoParams(session->params.json()));

  while (session->params.nodes.size() < kMaxPhotoNodes) {
    // Each click adds 10 px per existing node and lands 20 px below the middle line, so it stays
    // more than 12 px from the node added by the previous click (√(10² + 20²) ≈ 22) and adds a new
    // node instead of selecting one.
    session->clickStrip(strip, 112.0f + 400.0f * static_cast<float>(session->params.nodes.size()) / 40.0f + 5.0f, middle + 20.0f);
  }
  // At kMaxPhotoNodes, a click on empty space adds nothing.
  session->clickStrip(strip, 500.0f, middle + 25.0f);
  EXPECT_EQ(session->params.nodes.size(), kMaxPhotoNodes);

  session->rightClickStrip(strip, 400.0f, middle + 25.0f);  // away from every node
  EXPECT_EQ(session->params.nodes.size(), kMaxPhotoNodes);
  // Each round right-clicks the front node on the middle line; a delete clears the selection and
  // requests a render.
  while (session->params.nodes.size() > 2) {
    const float x = strip.nodeX(session->params.nodes.front().position);
    session->needsRender = false;
    session->rightClickStrip(strip, x, middle);
    EXPECT_EQ(session->selectedNode, -1);
    EXPECT_TRUE(session->needsRender);
  }
  // With two nodes left, a right-click on a node deletes nothing.
  session->rightClickStrip(strip, strip.nodeX(session->params.nodes.front().position), middle);
  EXPECT_EQ(session->params.nodes.size(), 2u);
}

TEST_F(PhotoSessionTest, ExportSizesFollowFiveToThreeAndLongNotesBlockTheStart) {
  ASSERT_NO_FATAL_FAILURE(openLoaded(write("shot.pcp", testPhoto())));
  // Width and height stay at 5:3 with rounding to nearest: 1000 gives 600, 9830 × 5 / 3 = 16383.3
  // gives 16383, and 100 × 5 / 3 = 166.7 gives 167.
  session->exportWidth = 1000;
  session->exportWidthChanged();
  EXPECT_EQ(session->exportHeight, 600);
  session->exportHeight = 9830;
  session->exportHeightChanged();
  EXPECT_EQ(session->exportWidth, 16383);
  session->exportHeight = 100;
  session->exportHeightChanged();
  EXPECT_EQ(session->exportWidth, 167);

  EXPECT_TRUE(session->canStartExport(queue));
  // The limit counts characters, not bytes: 1000 three-byte "字" pass like 1000 "a", and one more
  // of either blocks the start.
  for (const std::string& character : {std::string("字"), std::string("a")}) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += character;
    // No terminator is written, so this relies on the rest of the note buffer being zero, which
    // the fill at the end of each round restores.
    std::copy(text.begin(), text.end(), session->note.begin());
    EXPECT_TRUE(session->canStartExport(queue)) << character;
    (text + character).copy(session->note.data(), text.size() + character.size());
    EXPECT_TRUE(session->noteTooLong()) << character;
    EXPECT_FALSE(session->canStartExport(queue)) << character;
    session->note.fill('\0');
  }
  // An export is also refused while the queue is already running a task.
  queue.running = true;
  EXPECT_FALSE(session->canStartExport(queue));
  queue.running = false;
}

TEST_F(PhotoSessionTest, LeavingAsksOnlyForChangesAndYesSavesAVersion) {
  const auto file = write("shot.pcp", testPhoto());
  ASSERT_NO_FATAL_FAILURE(openLoaded(file));
  // With no edits, leave succeeds at once and no save-then-return is pending.
  EXPECT_TRUE(session->leave());
  EXPECT_FALSE(session->returnAfterSave);

  session->params.renderPointSize = 7.0f;
  session->paramsEdited();
  session->returnRequest = true;
  // After an edit, leave refuses, arms returnAfterSave and consumes returnRequest; keepEditing
  // then drops the pending return.
  EXPECT_FALSE(session->leave());
  EXPECT_TRUE(session->returnAfterSave);
  EXPECT_FALSE(session->returnRequest);
  session->keepEditing();
  EXPECT_FALSE(session->returnAfterSave);

  const std::string note = "保存的备注";
  note.copy(session->note.data(), note.size());
  // The first saved version gets the name "1" and is written to the sidecar next to the photo,
  // shot.json.
  ASSERT_TRUE(session->saveAndLeave()) << session->message;
  EXPECT_EQ(session->versionName, "1");
  EXPECT_FALSE(session->dirty());
  EXPECT_TRUE(session->leave());
  const json sidecar = json::parse(apptest::readText((temp / "shot.json").string()));
  EXPECT_EQ(sidecar["versions"]["1"]["render_point_size"], 7.0);
  EXPECT_EQ(sidecar["versions"]["1"]["editor_media"]["note"], note);

  // Another program changed the sidecar since: nothing is overwritten and the reason shows.
  session->params.renderPointSize = 9.0f;
  // The sidecar on disk no longer matches what the session read, so the save must refuse to
  // overwrite it.
  apptest::writeText((temp / "shot.json").string(), R"({"versions": {}})");
  EXPECT_FALSE(session->saveAndLeave());
  // rfind with position 0 checks only that the message begins with the failure prefix.
  EXPECT_EQ(session->message.rfind("保存失败：", 0), 0u) << session->message;
  EXPECT_TRUE(session->dirty());
  EXPECT_EQ(apptest::readText((temp / "shot.json").string()), R"({"versions": {}})");
}

// Exports run as child processes of the real program through the batch queue.
class PhotoExportTest : public PhotoSessionTest {
 protected:
  void SetUp() override {
    PhotoSessionTest::SetUp();
    // Exports run the real executable as child processes; the output folder must exist before the
    // first export.
    queue.program = TESSALINE_EXECUTABLE;
    std::filesystem::create_directories(output);
  }

  // Polls the queue and the session like the frame loop until the export has been followed.
  void finishExport() {
    // queue.poll moves the child process along, and session.poll picks up its result; exportTask
    // returns to 0 once the session has followed the export to its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (session->exportTask != 0 && std::chrono::steady_clock::now() < deadline) {
      queue.poll();
      session->poll(queue);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(session->exportTask, 0u) << "the export did not finish";
  }

  // HOME points into the temporary folder and XDG_CONFIG_HOME is unset for as long as the fixture
  // lives.
  apptest::EnvOverride home{"HOME", (temp / "home").string()};
  apptest::EnvOverride config{"XDG_CONFIG_HOME", std::nullopt};
  std::filesystem::path output = temp / "exports";
};

TEST_F(PhotoExportTest, FinishedExportReportsItsVersionAndCountsAsSavedUnlessEditedSince) {
  ASSERT_NO_FATAL_FAILURE(openLoaded(write("shot.pcp", testPhoto())));
  session->outputFolder = output.string();
  session->exportWidth = 200;
  session->exportWidthChanged();
  const std::string note = "导出的备注";
  note.copy(session->note.data(), note.size());

  // Edited after the export started: still unsaved once it has finished.
  session->params.renderPointSize = 6.0f;
  session->paramsEdited();
  ASSERT_TRUE(session->canStartExport(queue));
  session->startExport(queue);
  ASSERT_NE(session->exportTask, 0u);
  EXPECT_TRUE(queue.running);
  EXPECT_FALSE(session->canStartExport(queue));
  session->params.currentPointSize = 5.0f;
  ASSERT_NO_FATAL_FAILURE(finishExport());
  EXPECT_EQ(session->message, kPhotoExportFinished);
  EXPECT_EQ(session->versionName, "1");
  EXPECT_EQ(session->document.versionNames, std::vector<std::string>{"1"});
  EXPECT_TRUE(session->dirty());

  // Exported as it stands: leaving then does not ask to save.
  queue.poll();
  ASSERT_FALSE(queue.running);
  // No edits since the first export, so this export saves version "2" with the note, and
  // afterwards nothing counts as unsaved.
  session->startExport(queue);
  ASSERT_NO_FATAL_FAILURE(finishExport());
  EXPECT_EQ(session->message, kPhotoExportFinished);
  EXPECT_EQ(session->versionName, "2");
  EXPECT_FALSE(session->dirty());
  EXPECT_TRUE(session->leave());
  EXPECT_EQ(session->document.note("2"), note);
  size_t pictures = 0;
  // Both exports produced a JPG at 200 × 120, which is 200 × 3 / 5; stbi_info reads only each
  // file's header.
  for (const auto& entry : std::filesystem::directory_iterator(output)) {
    if (entry.path().extension() != ".jpg") continue;
    ++pictures;
    int width = 0;
    int height = 0;
    int channels = 0;
    ASSERT_TRUE(stbi_info(entry.path().c_str(), &width, &height, &channels)) << entry.path();
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 120);
  }
  EXPECT_EQ(pictures, 2u);
}

}  // namespace
}  // namespace media
