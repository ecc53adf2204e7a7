// The output schemas of the tools: the gateway's documents as it defines them, field by field,
// with their units. Each requires only what the client itself relies on and allows members it
// does not name, so that a gateway that adds a field never turns a result into an error.
#pragma once

namespace lvg::mcp::schemas {

// clang-format off
#define LVG_TIME(what) R"({"type":"string","description":")" what R"(（UTC 时间，RFC 3339，如 2026-01-02T03:04:05.678Z）"})"
// The description is spliced in by adjacent-literal concatenation, so `what` must be a string
// literal, and a double quote inside it would break the JSON. The integer has no minimum, unlike
// LVG_BYTES.
#define LVG_CREDITS(what) R"({"type":"integer","description":")" what R"(（积分）"})"
// A plain string schema with only a description: no pattern or length limit, so any string value
// passes.
#define LVG_TEXT(what) R"({"type":"string","description":")" what R"("})"
// The minimum of 0 makes a negative size fail validation. The description gains the byte unit the
// same way LVG_CREDITS adds its own.
#define LVG_BYTES(what) R"({"type":"integer","minimum":0,"description":")" what R"(（字节）"})"
// Anchored at both ends, the pattern accepts exactly 64 lowercase hex digits, so an uppercase or
// shorter digest fails. It takes no argument, so every use shares one description.
#define LVG_SHA256 R"({"type":"string","pattern":"^[0-9a-f]{64}$","description":"SHA-256（64 位小写十六进制）"})"
// Wraps an item schema in a page envelope. None of items, total, limit or offset is required, so a
// page missing any of them still validates. kLedger, kFiles and kNotifications are all built from
// it.
#define LVG_PAGE(item) R"({"type":"object","properties":{"items":{"type":"array","description":"本页条目（新的在前）","items":)" item R"(},"total":{"type":"integer","minimum":0,"description":"条目总数"},"limit":{"type":"integer","minimum":0,"description":"本页上限（网关每页最多 100 条）"},"offset":{"type":"integer","minimum":0,"description":"跳过的条数"}}})"

// The states of a task: the final ones end a wait; any other text means it is still going.
#define LVG_STATE R"({"type":"string","description":"任务状态。进行中：queued（排队，唯一可取消的状态）、submitted、generating、transferring 及网关的其他状态；终态：succeeded、failed、cancelled、needs_review（需人工核实，不要重新生成）、submit_unknown（提交结果未知，交给用户处理）","examples":["queued","submitted","generating","transferring","succeeded","failed","cancelled","needs_review","submit_unknown"]})"

// Has no required list and no additionalProperties, so an artifact with fewer or extra members
// passes. It appears only inside LVG_TASK's artifacts array.
#define LVG_ARTIFACT R"({"type":"object","properties":{"id":)" LVG_TEXT("作品 ID（供 download 使用）") R"(,"kind":)" LVG_TEXT("image 或 video") R"(,"media_type":)" LVG_TEXT("媒体类型，如 image/png、video/mp4") R"(,"size":)" LVG_BYTES("大小") R"(,"sha256":)" LVG_SHA256 R"(}})"

// Only id and state are required. The macro expands both into kTask and inside kWait, so an edit
// here changes both schemas. The history items type their state as a plain string rather than
// LVG_STATE.
#define LVG_TASK R"({"type":"object","properties":{"id":)" LVG_TEXT("任务 ID") R"(,"state":)" LVG_STATE R"(,"quote_id":)" LVG_TEXT("所用报价 ID") R"(,"model":)" LVG_TEXT("模型 ID") R"(,"kind":)" LVG_TEXT("image 或 video") R"(,"resolution":)" LVG_TEXT("图片分辨率，如 2k") R"(,"duration":{"type":"integer","description":"视频时长（秒）"},"credits":)" LVG_CREDITS("任务价格") R"(,"created_at":)" LVG_TIME("提交时间") R"(,"updated_at":)" LVG_TIME("最近一次状态变化的时间") R"(,"history":{"type":"array","description":"状态变化记录","items":{"type":"object","properties":{"state":{"type":"string"},"at":)" LVG_TIME("进入该状态的时间") R"(}}},"artifacts":{"type":"array","description":"成功后的作品（超过保留期后为空）","items":)" LVG_ARTIFACT R"(},"failure":{"type":"object","description":"失败原因","properties":{"code":{"type":"string"},"message":{"type":"string"}}},"review_reason":)" LVG_TEXT("需人工核实的原因") R"(},"required":["id","state"]})"

// Nothing is required, so even an empty object validates. The relation available = credits −
// reserved is only described; the schema does not enforce it.
inline constexpr char kAccount[] = R"({"type":"object","properties":{"user":)" LVG_TEXT("用户 ID") R"(,"display_name":)" LVG_TEXT("显示名") R"(,"credits":)" LVG_CREDITS("余额") R"(,"reserved":)" LVG_CREDITS("已被未完成任务预留的额度") R"(,"available":)" LVG_CREDITS("可用额度 = 余额 − 预留") R"(,"mode":)" LVG_TEXT("运行模式；demo 表示演示模式，作品为模拟生成") R"(,"service":)" LVG_TEXT("服务状态，ok 为正常") R"(,"retention_days":{"type":"integer","description":"作品保留天数（天）"}}})";

// Every member is optional at each level, so a model may list resolutions, durations, both or
// neither. Each price entry may likewise carry either key.
inline constexpr char kModels[] = R"({"type":"object","properties":{"models":{"type":"array","description":"已启用的模型","items":{"type":"object","properties":{"id":)" LVG_TEXT("模型 ID（quote 的 model）") R"(,"name":)" LVG_TEXT("名称") R"(,"kind":)" LVG_TEXT("image（图片，按分辨率计价）或 video（视频，按时长计价）") R"(,"simulated":{"type":"boolean","description":"true：演示模式的模拟模型"},"resolutions":{"type":"array","items":{"type":"string"},"description":"图片可选分辨率（quote 的 resolution）"},"durations":{"type":"array","items":{"type":"integer"},"description":"视频可选时长（秒，quote 的 duration）"},"prices":{"type":"array","description":"价目","items":{"type":"object","properties":{"resolution":{"type":"string"},"duration":{"type":"integer","description":"秒"},"credits":)" LVG_CREDITS("单价") R"(}}}}}}}})";

// Each ledger entry records the balance, reserved and available figures as they stood after that
// entry.
inline constexpr char kLedger[] = LVG_PAGE(R"({"type":"object","properties":{"id":)" LVG_TEXT("条目 ID") R"(,"type":)" LVG_TEXT("reserve（提交时预留）、charge（成功后扣费）、refund（失败或取消后释放）等") R"(,"task_id":)" LVG_TEXT("相关任务 ID") R"(,"credits":)" LVG_CREDITS("本条涉及的额度") R"(,"balance":)" LVG_CREDITS("此后的余额") R"(,"reserved":)" LVG_CREDITS("此后的预留") R"(,"available":)" LVG_CREDITS("此后的可用额度") R"(,"at":)" LVG_TIME("时间") R"(}})");

// width, height and frames are plain integers without minimums, unlike size.
inline constexpr char kFiles[] = LVG_PAGE(R"({"type":"object","properties":{"id":)" LVG_TEXT("作品 ID（供 download 使用）") R"(,"task_id":)" LVG_TEXT("所属任务 ID") R"(,"kind":)" LVG_TEXT("image 或 video") R"(,"media_type":)" LVG_TEXT("媒体类型") R"(,"size":)" LVG_BYTES("大小") R"(,"sha256":)" LVG_SHA256 R"(,"width":{"type":"integer","description":"宽（像素）"},"height":{"type":"integer","description":"高（像素）"},"frames":{"type":"integer","description":"视频帧数"},"created_at":)" LVG_TIME("生成时间") R"(,"expires_at":)" LVG_TIME("保留期截止时间") R"(}})");

inline constexpr char kNotifications[] = LVG_PAGE(R"({"type":"object","properties":{"id":)" LVG_TEXT("通知 ID（供 read_notification 使用）") R"(,"type":)" LVG_TEXT("通知类型") R"(,"task_id":)" LVG_TEXT("相关任务 ID") R"(,"title":)" LVG_TEXT("标题") R"(,"message":)" LVG_TEXT("内容") R"(,"read":{"type":"boolean","description":"是否已读"},"created_at":)" LVG_TIME("时间") R"(,"read_at":)" LVG_TIME("标记已读的时间") R"(}})");

// Shares the id, read and read_at member shapes with the notification items in kNotifications, but
// is not wrapped in a page.
inline constexpr char kNotificationRead[] = R"({"type":"object","properties":{"id":)" LVG_TEXT("通知 ID") R"(,"read":{"type":"boolean","description":"是否已读"},"read_at":)" LVG_TIME("标记已读的时间") R"(}})";

// Only id is required, since a quote is later referred to by that id alone.
inline constexpr char kQuote[] = R"({"type":"object","properties":{"id":)" LVG_TEXT("报价 ID（只能提交一次，供 submit 使用）") R"(,"model":)" LVG_TEXT("模型 ID") R"(,"kind":)" LVG_TEXT("image 或 video") R"(,"resolution":)" LVG_TEXT("图片分辨率") R"(,"duration":{"type":"integer","description":"视频时长（秒）"},"prompt_chars":{"type":"integer","description":"提示词字符数（Unicode 码点）"},"asset_ids":{"type":"array","items":{"type":"string"},"description":"参考素材 ID"},"credits":)" LVG_CREDITS("确定价格；提交后预留，成功后扣除") R"(,"created_at":)" LVG_TIME("报价时间") R"(,"expires_at":)" LVG_TIME("报价失效时间；过期后须重新报价") R"(},"required":["id"]})";

// Must be defined before the #undef of LVG_TASK below, as the macro is gone after that point.
inline constexpr char kTask[] = LVG_TASK;

// Unlike the open state string, outcome is a closed enum, so any value outside these six fails.
// Its unknown and timed_out values are not task state names. Both members are required.
inline constexpr char kWait[] = R"({"type":"object","properties":{"outcome":{"type":"string","enum":["succeeded","failed","cancelled","needs_review","unknown","timed_out"],"description":"等待结果：succeeded 成功（用 download 取回作品）；failed 失败；cancelled 已取消；needs_review 需人工核实；unknown 提交结果未知（needs_review 与 unknown 交给用户，绝不重新生成）；timed_out 到时仍未结束（再次调用 wait，不要重新提交）"},"task":)" LVG_TASK R"(},"required":["outcome","task"]})";

// Only id is required. media_type is a plain string, so the two types named in its description are
// not enforced.
inline constexpr char kUpload[] = R"({"type":"object","properties":{"id":)" LVG_TEXT("素材 ID（供 quote 的 assets 使用）") R"(,"filename":)" LVG_TEXT("文件名") R"(,"media_type":)" LVG_TEXT("image/png 或 image/jpeg") R"(,"size":)" LVG_BYTES("大小") R"(,"sha256":)" LVG_SHA256 R"(,"created_at":)" LVG_TIME("上传时间") R"(},"required":["id"]})";

// The strictest schema here: all four members are required and size has a minimum of 1, so a
// zero-byte receipt fails. The sha256 pattern repeats LVG_SHA256 inline with its own description.
inline constexpr char kReceipt[] = R"({"type":"object","properties":{"id":)" LVG_TEXT("作品 ID") R"(,"size":{"type":"integer","minimum":1,"description":"已校验的大小（字节）"},"sha256":{"type":"string","pattern":"^[0-9a-f]{64}$","description":"已校验的 SHA-256（64 位小写十六进制）"},"path":)" LVG_TEXT("新文件的绝对路径") R"(},"required":["id","size","sha256","path"]})";
// clang-format on

#undef LVG_TIME
#undef LVG_CREDITS
#undef LVG_TEXT
#undef LVG_BYTES
#undef LVG_SHA256
#undef LVG_PAGE
#undef LVG_STATE
#undef LVG_ARTIFACT
#undef LVG_TASK

}  // namespace lvg::mcp::schemas
