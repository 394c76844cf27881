%% Logo and burn-in overlays on running software video encoders. Most cases encode with
%% rawvideo, whose packets are the pictures themselves, so pixels are compared exactly.
-module(overlay_tests).
-include_lib("eunit/include/eunit.hrl").

-import(encode_helpers, [encode/2]).

-define(W, 64).
-define(H, 48).
-define(GRAY, 128).
-define(WHITE, 235).  % luma of the white logo
-define(FONT, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").

%% --- helpers -------------------------------------------------------------------------

video_opts(Codec, {W, H}, {InW, InH}, Spec) ->
    #{codec => Codec, size => #{width => W, height => H, in_width => InW, in_height => InH},
      filter_spec => Spec, b => 300000, fps => #{num => 25, den => 1}}.

raw_encoder(Spec) -> raw_encoder(Spec, {?W, ?H}).

raw_encoder(Spec, In) ->
    {ok, _, E} = avcodec:init_encoder0_nif(rawvideo, video_opts(rawvideo, {?W, ?H}, In, Spec)),
    E.

gray({W, H}) -> binary:copy(<<?GRAY>>, W * H * 3 div 2).

%% A PNG of one colour: white, or {solid, Y, U, V}.
png(W, H) -> png(W, H, {solid, ?WHITE, 128, 128}).
png(W, H, Pattern) ->
    {ok, [{_, _, _, Png}], _} = media_fixture:encode_video(png, Pattern, W, H, 1, #{pix_fmt => rgba}),
    Png.

%% Encodes a gray picture and gives the luma plane that comes out.
luma(E) -> luma(E, {?W, ?H}).
luma(E, In) ->
    {ok, [{ok, _, _, _, _, Picture}], _} = encode(E, [gray(In), 0, 0, false, <<>>]),
    binary:part(Picture, 0, ?W * ?H).

%% The luma plane expected with white boxes {X, Y, W, H} on gray.
expected(Boxes) ->
    << <<(case lists:any(fun({X, Y, W, H}) -> C >= X andalso C < X + W andalso R >= Y andalso R < Y + H end, Boxes) of
              true -> ?WHITE;
              false -> ?GRAY
          end)>> || R <- lists:seq(0, ?H - 1), C <- lists:seq(0, ?W - 1) >>.

args_size(Args) ->
    {match, [W, H]} = re:run(Args, "^video_size=([0-9]+)x([0-9]+):", [{capture, all_but_first, list}]),
    {list_to_integer(W), list_to_integer(H)}.

drawtext(Name, Text) ->
    iolist_to_binary(["drawtext@", Name, "=fontfile=", ?FONT, ":fontsize=20:fontcolor=white:x=2:y=2:text=", Text]).

%% --- logos ---------------------------------------------------------------------------

%% Each position places its picture as the table says: 0 and 2 through "logo" at the input
%% geometry, 1 and 3 through "alogo" at the output geometry (here the input is twice the output).
logo_positions_test_() ->
    In = {2 * ?W, 2 * ?H},
    Scale = io_lib:format("scale=~B:~B:flags=neighbor", [?W, ?H]),
    Cases = [{0, ["[in][logo]overlay=16:8,", Scale], {16, 8}, [{8, 4, 8, 4}]},
             {2, ["[in][logo]overlay=0:0,", Scale], {2 * ?W, 2 * ?H}, [{0, 0, ?W, ?H}]},
             {1, [Scale, "[s];[s][alogo]overlay=8:4"], {16, 8}, [{8, 4, 16, 8}]},
             {3, [Scale, "[s];[s][alogo]overlay=0:0"], {?W, ?H}, [{0, 0, ?W, ?H}]}],
    [{"position " ++ integer_to_list(Pos), fun() ->
         E = raw_encoder(iolist_to_binary(Scale), In),
         {ok, Args, []} = avcodec:set_logo_bin0(E, Pos, png(16, 8), iolist_to_binary(Spec), <<>>, <<>>),
         ?assertEqual(Size, args_size(Args)),
         ?assertEqual(expected(Boxes), luma(E, In))
     end} || {Pos, Spec, Size, Boxes} <- Cases].

%% An input sample aspect other than 1/1 corrects the PNG's own size (position 0).
logo_size_follows_input_aspect_test() ->
    Opts = video_opts(rawvideo, {?W, ?H}, {?W, ?H}, <<"null">>),
    {ok, _, E} = avcodec:init_encoder0_nif(rawvideo, Opts#{size => (maps:get(size, Opts))#{in_sar => {2, 1}}}),
    {ok, Args, []} = avcodec:set_logo_bin0(E, 0, png(16, 8), <<"[in][logo]overlay=0:0">>, <<>>, <<>>),
    ?assertEqual({8, 8}, args_size(Args)).

%% Both kinds at once: each call hands back the text of the other kind's source, so a graph
%% rebuilt for one keeps the other; removing one kind leaves the other in place.
logo_and_alogo_together_test() ->
    E = raw_encoder(<<"null">>),
    Both = <<"[in][logo]overlay=0:0[a];[a][alogo]overlay=32:24">>,
    {ok, LogoArgs, []} = avcodec:set_logo_bin0(E, 0, png(8, 8), <<"[in][logo]overlay=0:0">>, <<>>, <<>>),
    {ok, ALogoArgs, []} = avcodec:set_logo_bin0(E, 1, png(8, 8), Both, <<>>, list_to_binary(LogoArgs)),
    ?assertEqual(expected([{0, 0, 8, 8}, {32, 24, 8, 8}]), luma(E)),
    {ok, []} = avcodec:remove_logo_bin0(E, 1, <<"[in][logo]overlay=0:0">>, list_to_binary(ALogoArgs),
                                        list_to_binary(LogoArgs)),
    ?assertEqual(expected([{0, 0, 8, 8}]), luma(E)),
    {ok, []} = avcodec:remove_logo_bin0(E, 2, <<"null">>, <<>>, <<>>),
    ?assertEqual(expected([]), luma(E)),

    %% the other order: the logo's graph keeps the alogo handed back
    {ok, ALogoFirst, []} = avcodec:set_logo_bin0(E, 1, png(8, 8), <<"[in][alogo]overlay=32:24">>, <<>>, <<>>),
    {ok, _, []} = avcodec:set_logo_bin0(E, 0, png(8, 8), Both, list_to_binary(ALogoFirst), <<>>),
    ?assertEqual(expected([{0, 0, 8, 8}, {32, 24, 8, 8}]), luma(E)).

%% Pictures still inside the old graph are encoded before it is replaced: yadif holds one.
old_graph_pictures_come_first_test_() ->
    Calls = [{"set_logo_bin0", fun(E) ->
                  {ok, _, Packets} = avcodec:set_logo_bin0(E, 0, png(8, 8), <<"[in][logo]overlay">>, <<>>, <<>>),
                  Packets
              end},
             {"remove_logo_bin0", fun(E) -> {ok, Packets} = avcodec:remove_logo_bin0(E, 0, <<"null">>, <<>>, <<>>), Packets end},
             {"set_burn0", fun(E) -> {ok, Packets} = avcodec:set_burn0(E, <<"null">>), Packets end}],
    [{Name, fun() ->
         E = raw_encoder(<<"yadif=0:-1:1">>),
         {ok, [], _} = encode(E, [gray({?W, ?H}), 0, 0, false, <<>>]),
         ?assertMatch([{ok, keyframe, 0, 0, 0, _}], Call(E))
     end} || {Name, Call} <- Calls].

%% H.264 all the way: the logo shows in the decoded pictures while it is set, and is gone after
%% its removal.
logo_in_h264_pictures_test_() ->
    {timeout, 120, fun() ->
        Opts = (video_opts(libx264, {?W, ?H}, {?W, ?H}, <<"null">>))#{preset => ultrafast, b => 2000000},
        {ok, Config, E} = avcodec:init_encoder0_nif(libx264, Opts),
        Pictures = fun(First) ->
                       lists:append([P || I <- lists:seq(First, First + 2),
                                          {ok, P, _} <- [encode(E, [gray({?W, ?H}), I * 3600, 0, false, <<>>])]])
                   end,
        Before = Pictures(0),
        {ok, _, []} = avcodec:set_logo_bin0(E, 0, png(16, 16), <<"[in][logo]overlay=16:16">>, <<>>, <<>>),
        With = Pictures(3),
        {ok, []} = avcodec:remove_logo_bin0(E, 0, <<"null">>, <<>>, <<>>),
        After = Pictures(6),
        {ok, Rest} = avcodec:flush_encoder0_nif(E),
        {ok, D} = avcodec:init_decoder0_nif(Config, h264, #{}),
        Decoded = lists:append([element(2, encode_helpers:await(avcodec:decode0_nif(D, Data, Dts, Pts)))
                                || {ok, _, Dts, Pts, _, Data} <- Before ++ With ++ After ++ Rest])
            ++ element(2, encode_helpers:await(avcodec:decode0_nif(D, <<>>, 0, 0))),
        ?assertEqual(9, length(Decoded)),
        Logo = [{16, 16, 16, 16}],
        [?assert(close_to(expected(if Pts >= 3 * 3600, Pts < 6 * 3600 -> Logo; true -> [] end),
                          binary:part(Y, 0, ?W * ?H)))
         || {yuv, Y, Pts, _, ?W, ?H} <- Decoded]
    end}.

close_to(A, B) ->
    lists:all(fun({X, Y}) -> abs(X - Y) =< 12 end, lists:zip(binary_to_list(A), binary_to_list(B))).

%% A position outside 0..3 loads the picture, then leaves the encoder without a graph and
%% without a logo: pictures reach the codec unfiltered.
position_outside_table_removes_graph_test() ->
    E = raw_encoder(<<"lutyuv=y=200">>),
    ?assertEqual(binary:copy(<<200>>, ?W * ?H), luma(E)),
    ?assertMatch({ok, "video_size=16x8:" ++ _, []}, avcodec:set_logo_bin0(E, 7, png(16, 8), <<"null">>, <<>>, <<>>)),
    ?assertEqual(expected([]), luma(E)).

%% Failed loads and graphs change nothing: the old graph (here brightening) stays.
set_logo_failures_keep_old_graph_test_() ->
    Gif = <<"GIF89a", 0:64>>,
    Cases = [{empty_png, 0, <<>>, <<"[in][logo]overlay">>, {{error, empty_logo_data}, [], []}},
             {not_png, 0, Gif, <<"[in][logo]overlay">>, {{error, load_image_bin}, [], []}},
             {bad_spec, 0, png(8, 8), <<"[in][logo]nosuchfilter">>, {{error, init_graph_with_logo}, args, []}},
             %% "logo" stays unconnected
             {logo_unused, 0, png(8, 8), <<"null">>, {{error, init_graph_with_logo}, args, []}}],
    [{atom_to_list(Name), fun() ->
         E = raw_encoder(<<"lutyuv=y=200">>),
         Reply = avcodec:set_logo_bin0(E, Pos, Png, Spec, <<>>, <<>>),
         case Expected of
             {Status, args, Packets} -> ?assertMatch({Status, "video_size=8x8:" ++ _, Packets}, Reply);
             _ -> ?assertEqual(Expected, Reply)
         end,
         ?assertEqual(binary:copy(<<200>>, ?W * ?H), luma(E))
     end} || {Name, Pos, Png, Spec, Expected} <- Cases].

remove_logo_failure_keeps_logo_test() ->
    E = raw_encoder(<<"null">>),
    {ok, _, []} = avcodec:set_logo_bin0(E, 0, png(8, 8), <<"[in][logo]overlay">>, <<>>, <<>>),
    ?assertEqual({{error, init_graph_with_logo}, []}, avcodec:remove_logo_bin0(E, 0, <<"nosuchfilter">>, <<>>, <<>>)),
    ?assertEqual(expected([{0, 0, 8, 8}]), luma(E)).

logo_argument_errors_test_() ->
    E = raw_encoder(<<"null">>),
    P = png(8, 8),
    S = <<"null">>,
    Long = binary:copy(<<" ">>, 1024),
    Cases = [{arg_0_must_be_encoder, [foo, 0, P, S, <<>>, <<>>]},
             {arg_1_must_int, [E, 0.0, P, S, <<>>, <<>>]},
             {arg_2_must_bin, [E, 0, png, S, <<>>, <<>>]},
             {arg_3_must_bin, [E, 0, P, "null", <<>>, <<>>]},
             {arg_4_must_bin, [E, 0, P, S, x, <<>>]},
             {arg_5_must_bin, [E, 0, P, S, <<>>, x]},
             {too_long_params, [E, 0, P, Long, <<>>, <<>>]},
             {too_long_params, [E, 0, P, S, Long, <<>>]},
             {too_long_params, [E, 0, P, S, <<>>, Long]}],
    Fits = binary:copy(<<" ">>, 1023),
    [?_assertEqual({error, R}, apply(avcodec, set_logo_bin0, A)) || {R, A} <- Cases]
        %% 1023 bytes are within bounds (an unused LogoArgs is not read)
        ++ [?_assertMatch({ok, _, []}, avcodec:set_logo_bin0(E, 0, P, <<"[in][logo]overlay", Fits:1006/binary>>, <<>>, Fits))]
        ++ [?_assertEqual({error, R}, apply(avcodec, remove_logo_bin0, A))
            || {R, A} <- [{arg_0_must_be_encoder, [foo, 0, S, <<>>, <<>>]},
                          {arg_1_must_int, [E, x, S, <<>>, <<>>]},
                          {arg_3_must_bin, [E, 0, "null", <<>>, <<>>]},
                          {arg_4_must_bin, [E, 0, S, 1, <<>>]},
                          {arg_5_must_bin, [E, 0, S, <<>>, 1]}]].

%% An audio encoder is refused by every overlay call and keeps encoding afterwards.
audio_encoder_is_refused_test() ->
    {ok, _, A} = avcodec:init_encoder0_nif(pcm_s16le, #{codec => pcm_s16le, input_channels => 1, input_sample_rate => 8000,
                                                       input_sample_fmt => s16, channels => 1, sample_rate => 8000,
                                                       filter_spec => <<"anull">>}),
    Calls = [{set_logo_bin0, [A, 0, png(8, 8), <<"anull">>, <<>>, <<>>]},
             {remove_logo_bin0, [A, 0, <<"anull">>, <<>>, <<>>]},
             {set_burn0, [A, <<"anull">>]},
             {burn_text0, [A, <<"clock">>, <<"x">>]}],
    [?assertEqual({error, arg_0_must_be_encoder}, apply(avcodec, F, Args)) || {F, Args} <- Calls],
    ?assertMatch({audio, [{0, <<1:16/little, 2:16/little>>}], _}, encode(A, [<<1:16/little, 2:16/little>>, 0, 0, false, <<>>])).

%% Graphs built by the overlay calls start from the same "in" source as the encoder's own, frame
%% rate included: a filter that counts in frames gives the same timestamps after the change.
graph_changes_keep_the_frame_rate_test_() ->
    SetPts = <<"setpts=N/FRAME_RATE/TB">>,
    Calls = [{"set_logo_bin0", fun(E) ->
                  {ok, _, []} = avcodec:set_logo_bin0(E, 0, png(8, 8), <<"[in][logo]overlay,", SetPts/binary>>,
                                                      <<>>, <<>>)
              end},
             {"remove_logo_bin0", fun(E) -> {ok, []} = avcodec:remove_logo_bin0(E, 0, SetPts, <<>>, <<>>) end},
             {"set_burn0", fun(E) -> {ok, []} = avcodec:set_burn0(E, SetPts) end}],
    [{Name, {timeout, 60, fun() ->
         Opts = (video_opts(libx264, {?W, ?H}, {?W, ?H}, <<"null">>))#{preset => ultrafast},
         {ok, _, E} = avcodec:init_encoder0_nif(libx264, Opts),
         Call(E),
         Packets = encode_helpers:encode_pictures(E, [{gray({?W, ?H}), Pts, false} || Pts <- [0, 100000, 200000]]),
         ?assertEqual([0, 3600, 7200], lists:sort([encode_helpers:packet_pts(P) || P <- Packets]))
     end}} || {Name, Call} <- Calls].

%% --- burn-in -------------------------------------------------------------------------

set_burn_test() ->
    E = raw_encoder(<<"null">>),
    {ok, _, []} = avcodec:set_logo_bin0(E, 0, png(8, 8), <<"[in][logo]overlay">>, <<>>, <<>>),
    ?assertEqual({error, no_filter}, avcodec:set_burn0(E, <<>>)),
    ?assertEqual({error, filter_error}, avcodec:set_burn0(E, <<"nosuchfilter">>)),
    ?assertEqual(expected([{0, 0, 8, 8}]), luma(E)),
    ?assertEqual({ok, []}, avcodec:set_burn0(E, <<"lutyuv=y=200">>)),
    ?assertEqual(binary:copy(<<200>>, ?W * ?H), luma(E)).

set_burn_argument_errors_test_() ->
    E = raw_encoder(<<"null">>),
    [?_assertEqual({error, arg_0_must_be_encoder}, avcodec:set_burn0(foo, <<"null">>)),
     ?_assertEqual({error, arg_1_must_bin}, avcodec:set_burn0(E, "null"))].

%% The new text renders exactly as a graph that had it from the start: only the text option
%% changed, quotes and colons in it included.
burn_text_changes_only_the_text_test_() ->
    Texts = [<<"it's 12:30">>, <<"a\\b'c">>, <<"x:fontcolor=black">>, <<>>],
    [{binary_to_list(Text), fun() ->
         E = raw_encoder(drawtext("clock", "'start'")),
         Before = luma(E),
         ?assertEqual(ok, avcodec:burn_text0(E, <<"clock">>, Text)),
         After = luma(E),
         Reference = raw_encoder(drawtext_from_file("clock", Text)),
         ?assertEqual(luma(Reference), After),
         ?assertNotEqual(Before, After)
     end} || Text <- Texts].

%% A drawtext that reads its text from a file, untouched by any escaping.
drawtext_from_file(Name, Text) ->
    Path = encode_helpers:tmp_path("burn_text_" ++ integer_to_list(erlang:phash2(Text)) ++ ".txt"),
    ok = file:write_file(Path, Text),
    iolist_to_binary(["drawtext@", Name, "=fontfile=", ?FONT, ":fontsize=20:fontcolor=white:x=2:y=2:textfile=", Path]).

burn_text_errors_test_() ->
    E = raw_encoder(drawtext("clock", "x")),
    {ok, _, NoGraph} = avcodec:init_encoder0_nif(rawvideo, video_opts(rawvideo, {?W, ?H}, {?W, ?H}, <<>>)),
    [?_assertEqual({error, filter_error}, avcodec:burn_text0(E, <<"other">>, <<"y">>)),
     ?_assertEqual({error, filter_error}, avcodec:burn_text0(E, <<"clock2">>, <<"y">>)),
     ?_assertEqual({error, filter_error}, avcodec:burn_text0(raw_encoder(<<"null">>), <<"clock">>, <<"y">>)),
     ?_assertEqual({error, filter_error}, avcodec:burn_text0(NoGraph, <<"clock">>, <<"y">>)),
     ?_assertEqual({error, arg_0_must_be_encoder}, avcodec:burn_text0(foo, <<"clock">>, <<"y">>)),
     ?_assertEqual({error, arg_1_must_bin}, avcodec:burn_text0(E, clock, <<"y">>)),
     ?_assertEqual({error, arg_2_must_bin}, avcodec:burn_text0(E, <<"clock">>, "y"))].

%% Names are cut to 31 bytes: a longer one reaches the instance named by its first 31.
burn_text_name_is_cut_test() ->
    Name = lists:duplicate(31, $n),
    E = raw_encoder(drawtext(Name, "x")),
    ?assertEqual(ok, avcodec:burn_text0(E, list_to_binary(Name ++ "tail"), <<"y">>)).
