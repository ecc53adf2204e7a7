# fish completion for lvg
set -l lvg_commands setup me models quote submit status wait cancel ledger notifications files upload download install-skill version help

complete -c lvg -f
complete -c lvg -l config -r -F -d '配置文件'

complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a setup -d '配置服务地址与用户 Key'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a me -d '查询账户、额度与服务状态'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a models -d '查询可用模型与定价'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a quote -d '获取报价'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a submit -d '提交生成任务'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a status -d '查询任务'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a wait -d '轮询等待任务终态'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a cancel -d '取消排队中的任务'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a ledger -d '查询积分账本'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a notifications -d '查询通知'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a files -d '查询保留期内的作品'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a upload -d '上传参考素材'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a download -d '下载作品'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a install-skill -d '安装内置 SKILL.md'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a version -d '版本与集成状态'
complete -c lvg -n "not __fish_seen_subcommand_from $lvg_commands" -a help -d '本帮助'

complete -c lvg -n "__fish_seen_subcommand_from setup" -l url -r -d '网关服务地址'
complete -c lvg -n "__fish_seen_subcommand_from quote" -l model -r -d '模型 ID'
complete -c lvg -n "__fish_seen_subcommand_from quote" -l prompt-file -r -F -d 'UTF-8 提示词文件'
complete -c lvg -n "__fish_seen_subcommand_from quote" -l resolution -r -d '分辨率'
complete -c lvg -n "__fish_seen_subcommand_from quote" -l duration -r -d '视频时长（秒）'
complete -c lvg -n "__fish_seen_subcommand_from quote" -l asset -r -d '参考素材 ID'
complete -c lvg -n "__fish_seen_subcommand_from submit" -l quote -r -d '报价 ID'
complete -c lvg -n "__fish_seen_subcommand_from submit" -l idempotency -r -d '幂等标识'
complete -c lvg -n "__fish_seen_subcommand_from wait" -l timeout -r -d '最长等待时间'
complete -c lvg -n "__fish_seen_subcommand_from ledger files notifications" -l limit -r -d '返回条数'
complete -c lvg -n "__fish_seen_subcommand_from ledger files notifications" -l offset -r -d '跳过条数'
complete -c lvg -n "__fish_seen_subcommand_from notifications" -a read -d '标记通知已读'
complete -c lvg -n "__fish_seen_subcommand_from upload" -F
complete -c lvg -n "__fish_seen_subcommand_from download" -l output -r -F -d '目标文件路径'
complete -c lvg -n "__fish_seen_subcommand_from install-skill" -l directory -r -a '(__fish_complete_directories)' -d '新建的 Skill 目录'
