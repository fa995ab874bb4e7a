/* Embeds the built-in decoder tables as read-only data: the raw float32 file of
   orders 1..3 and the compact file of the Stellhorn orders 4..7. */
    .section .rodata
    .balign 64
    .global sferavoxBuiltInTables
    .type sferavoxBuiltInTables, @object
sferavoxBuiltInTables:
    .incbin SFERAVOX_BUILTIN_TABLES_FILE
    .global sferavoxBuiltInTablesEnd
sferavoxBuiltInTablesEnd:
    .size sferavoxBuiltInTables, sferavoxBuiltInTablesEnd - sferavoxBuiltInTables
    .balign 16
    .global sferavoxBuiltInHighOrders
    .type sferavoxBuiltInHighOrders, @object
sferavoxBuiltInHighOrders:
    .incbin SFERAVOX_BUILTIN_HIGH_ORDERS_FILE
    .global sferavoxBuiltInHighOrdersEnd
sferavoxBuiltInHighOrdersEnd:
    .size sferavoxBuiltInHighOrders, sferavoxBuiltInHighOrdersEnd - sferavoxBuiltInHighOrders
    .section .note.GNU-stack,"",@progbits
