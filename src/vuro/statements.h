// The statement parsers (each takes the tokens after its keyword and returns
// the filled op or the statement's message) and the printed forms that other
// packages reuse. ParseText stores the line number and, where the statement
// keeps it, the comment.
#pragma once

#include <span>
#include <string>

#include "vuro/doc.h"
#include "vuro/script.h"

namespace vux::vuro {

// Media, timeline and audio statements.
Parsed<StillOp> parseStillOp(std::span<const token> args);
Parsed<InsertOp> parseInsertOp(std::span<const token> args);
Parsed<std::vector<GradeParam>> parseGrade(std::span<const token> args);
Parsed<GradeHSLOp> parseGradeHSL(std::span<const token> args);  // tokens after "grade hsl"
Parsed<MusicOp> parseMusicOp(std::span<const token> args);
Parsed<NormalizeOp> parseNormalizeOp(std::span<const token> args);

// Overlay, caption and brand statements.
Parsed<CaptionsOp> parseCaptionsOp(std::span<const token> args);
Parsed<CaptionLineOp> parseCaptionLineOp(std::span<const token> args);
Parsed<BrandOp> parseBrandOp(std::span<const token> args);
Parsed<SpeakerOp> parseSpeakerOp(std::span<const token> args);
Parsed<CardOp> parseCardOp(std::span<const token> args);
Parsed<ChapterOp> parseChapterOp(std::span<const token> args);
Parsed<TextOp> parseTextOp(std::span<const token> args);
Parsed<OverlayOp> parseOverlayOp(std::span<const token> args);

// Scene, join, presentation and clip statements.
Parsed<StillOp> parseScene(std::span<const token> args);
Parsed<JoinOp> parseJoin(std::span<const token> args);
Parsed<PresentationOp> parsePresentation(std::span<const token> args);
Parsed<ClipOp> parseClip(std::span<const token> args);

// Printed lines, each ending in a line feed. sceneText has no comment; the
// document printer inserts it before the line feed.
std::string sceneText(const SceneComposition& c);
std::string subjectText(const std::optional<SubjectPlate>& plate);  // " subject=..." or ""
std::string joinText(const JoinOp& j);
std::string presentationText(const Presentation& p);
std::string videoClipText(const ClipOp& c);

}  // namespace vux::vuro
