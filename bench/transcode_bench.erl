%% The library side of the transcode benchmark: an H.264 Annex B file decoded, scaled to
%% 1280x720 and encoded with libx264 through module avcodec, the way a host drives it: the
%% decode of the next access unit runs while the pictures of the previous one are encoded.
%%
%% Prints one line of key=value pairs: pictures, seconds, fps, CPU seconds, the time
%% decode0_nif and encode0_nif take to return (median and 99th percentile, microseconds) and
%% the VM's peak resident memory.
-module(transcode_bench).
-export([main/1]).

main([Input, Preset, Threads, Output]) ->
    {ok, Stream} = file:read_file(Input),
    Units = media_files:access_units(Stream),
    T = list_to_integer(Threads),
    Cpu0 = cpu_seconds(),
    Start = erlang:monotonic_time(microsecond),
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, h264, #{zerocopy => true, dthreads => T}),
    {ok, Config, Enc} = avcodec:init_encoder0_nif(libx264, #{
        codec => libx264, size => #{width => 1280, height => 720, in_width => 1920, in_height => 1080},
        filter_spec => <<"scale=1280:720">>, b => 3000000, fps => #{num => 25, den => 1},
        bframes => 2, gop => 50, preset => list_to_binary(Preset), extra => #{threads => T}}),
    Timed = [{I * 3600, U} || {I, U} <- lists:zip(lists:seq(0, length(Units) - 1), Units)],
    {Pictures, Chunks, DecodeCalls, EncodeCalls} = run(Dec, Enc, Timed),
    Packets = lists:append(lists:reverse(Chunks)),
    {ok, Rest} = avcodec:flush_encoder0_nif(Enc),
    Seconds = (erlang:monotonic_time(microsecond) - Start) / 1.0e6,
    ok = file:write_file(Output, [Config, [media_files:annexb(D) || {ok, _, _, _, _, D} <- Packets ++ Rest]]),
    io:format("pictures=~B seconds=~.3f fps=~.1f cpu_s=~.2f decode_call_us=~s encode_call_us=~s peak_rss_kb=~B~n",
              [Pictures, Seconds, Pictures / Seconds, cpu_seconds() - Cpu0, spread(DecodeCalls), spread(EncodeCalls),
               peak_rss_kb()]),
    halt(0).

%% One decode in flight ahead of the encodes; the last "unit" is the decoder's flush.
run(Dec, Enc, Units) ->
    {Ref, Us} = call(fun() -> avcodec:decode0_nif(Dec, element(2, hd(Units)), 0, 0) end),
    loop(Dec, Enc, tl(Units) ++ [{0, <<>>}], Ref, {0, [], [Us], []}).

loop(Dec, Enc, Next, Pending, {Pictures, Packets, DecodeCalls, EncodeCalls}) ->
    {ok, Frames} = reply(Pending),
    {NextPending, Remaining, DecodeCalls1} =
        case Next of
            [{Pts, Unit} | Tail] ->
                {DecodeRef, DecodeUs} = call(fun() -> avcodec:decode0_nif(Dec, Unit, Pts, Pts) end),
                {DecodeRef, Tail, [DecodeUs | DecodeCalls]};
            [] -> {none, [], DecodeCalls}
        end,
    {Out, EncodeCalls1} = lists:foldl(fun({yuv, Handle, Pts, Wallclock, _, _}, {Acc, Calls}) ->
                                              {Ref, Us} = call(fun() -> avcodec:encode0_nif(Enc, Handle, Pts, Wallclock, false, <<>>) end),
                                              {ok, P, _} = reply(Ref),
                                              {[P | Acc], [Us | Calls]}
                                      end, {[], EncodeCalls}, Frames),
    State = {Pictures + length(Frames), [lists:append(lists:reverse(Out)) | Packets], DecodeCalls1, EncodeCalls1},
    %% A zero-copy handle counts as a few bytes for the VM while it holds a whole picture:
    %% collect the handles of encoded pictures now rather than when the heap fills.
    erlang:garbage_collect(),
    case NextPending of
        none -> State;
        _ -> loop(Dec, Enc, Remaining, NextPending, State)
    end.

%% A call and the time it took to return its {ref, Ref}.
call(F) ->
    {Us, {ref, Ref}} = timer:tc(F),
    {Ref, Us}.

reply(Ref) ->
    receive {Ref, Reply} -> Reply
    after 120000 -> error({no_reply, Ref})
    end.

spread(Samples) ->
    Sorted = lists:sort(Samples),
    N = length(Sorted),
    io_lib:format("~B/~B", [lists:nth(max(1, N div 2), Sorted), lists:nth(max(1, (N * 99) div 100), Sorted)]).

%% User and system time of this VM, every thread included (codec threads too).
cpu_seconds() ->
    {ok, Stat} = file:read_file("/proc/self/stat"),
    %% the fields after the command name, which is in parentheses
    [_, After] = string:split(binary_to_list(Stat), ") ", trailing),
    Fields = string:lexemes(After, " "),
    (list_to_integer(lists:nth(12, Fields)) + list_to_integer(lists:nth(13, Fields))) / 100.

peak_rss_kb() ->
    {ok, Status} = file:read_file("/proc/self/status"),
    [Line] = [L || L <- binary:split(Status, <<"\n">>, [global]), binary:match(L, <<"VmHWM:">>) =/= nomatch],
    [_, Kb | _] = string:lexemes(binary_to_list(Line), " \t"),
    list_to_integer(Kb).
