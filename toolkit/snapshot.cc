// kvgui: snapshot (being written)
